// The tool carries the i686 stub image as ":/STUB", byte for byte.
#include "stub/StubResource.h"

#include <QFile>
#include <gtest/gtest.h>

TEST(StubResource, IsTheI686Image)
{
    QFile resource(QString::fromLatin1(velmora::kStubResource));
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
    QFile image(QString::fromLocal8Bit(qgetenv("VELMORA_STUB_I686")));
    ASSERT_TRUE(image.open(QIODevice::ReadOnly)) << image.fileName().toStdString();
    const QByteArray bytes = resource.readAll();
    EXPECT_GT(bytes.size(), 1024);
    EXPECT_TRUE(bytes.startsWith("MZ"));
    EXPECT_EQ(bytes, image.readAll());
}
