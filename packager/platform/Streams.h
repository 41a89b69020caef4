#pragma once
// The platform's streams in one include: byte sinks, file readers, saved outputs and the names
// of their temporaries.
#include "platform/AtomicFile.h"
#include "platform/FileReader.h"
#include "platform/Sink.h"
#include "platform/TemporaryNames.h"
