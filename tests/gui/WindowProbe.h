#pragma once
// Shared by the window tests: a fresh window with captured dialogs, and its private state.
#include "VelmoraUnit.h"
#include "ui/Dialogs.h"

#include <gtest/gtest.h>

#include <QString>

#include <memory>
#include <ostream>
#include <string>
#include <utility>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

struct VelmoraFrmProbe {
    static const std::string& execName(const TVelmoraFrm& w) { return w.FExecName; }
    static const std::string& packRoot(const TVelmoraFrm& w) { return w.FPackRoot; }
    // 0: the file search pumps events between every two entries.
    static void setSearchPumpMs(TVelmoraFrm& w, int ms) { w.searchPumpMs_ = ms; }
    static void setFileSearch(TVelmoraFrm& w, TVelmoraFrm::FileSearch search) { w.searchFiles_ = std::move(search); }
    static int searchesRunning(const TVelmoraFrm& w) { return w.searchesRunning_; }
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora::ui::seam::setCapture(true);
        velmora::ui::seam::takeMessages();
        velmora::ui::seam::takeFileRequests();
        w = std::make_unique<TVelmoraFrm>();
    }
    void TearDown() override
    {
        w.reset();
        velmora::ui::seam::setCapture(false);
    }

    std::unique_ptr<TVelmoraFrm> w;
};
