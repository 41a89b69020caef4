// Closing the window in the middle of a build: the tool runs as a child process in the real
// event loop (velmora_close_child), clicks a build and closes the window at a pump in the
// middle. The build stops there: no output, no temporary beside it, no message, and the
// process ends on its own.
#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the child with its output in `log`; returns its wait status once it has ended.
int runChild(const std::vector<std::string>& args, const fs::path& log)
{
    const char* child = std::getenv("VELMORA_CLOSE_CHILD");
    EXPECT_NE(child, nullptr);
    if (!child)
        return -1;
    std::vector<char*> argv {const_cast<char*>(child)};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, child, &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    EXPECT_EQ(rc, 0);
    if (rc != 0)
        return -1;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid); // the outer timeout catches a child that stays
    return status;
}

std::vector<std::string> temporariesIn(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (velmora::isOutputTemporaryName(e.path().filename().string()))
            out.push_back(e.path().filename().string());
    return out;
}

class CloseDuringBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string t = (fs::temp_directory_path() / "velmora-close-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        dir = t;
        // Enough entries that the build is still walking or packing at the close.
        for (int d = 0; d < 40; ++d) {
            fs::create_directories(dir / "src" / std::to_string(d));
            for (int f = 0; f < 50; ++f)
                std::ofstream(dir / "src" / std::to_string(d) / std::to_string(f)) << "content " << f;
        }
        std::ofstream(dir / "src/demo") << "#!/bin/sh\n";
        std::ofstream(dir / "src/icon.png") << "png";
        fs::create_directories(dir / "out");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

} // namespace

TEST_F(CloseDuringBuild, BuildStopsNothingIsWrittenAndTheProcessEnds)
{
    const struct {
        const char* road;
        std::vector<std::string> args;
        fs::path output;
        const char* duringStep; // the log line the build was at when the window closed
    } cases[] = {
        {"deb", {"deb", (dir / "src").string(), "1500"}, dir / "src/demo.deb", "正在打包数据文件（放入 /opt/demo/）..."},
        {"win", {"win", (dir / "src").string(), (dir / "out/setup.exe").string(), "1000"}, dir / "out/setup.exe",
         "打包: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        const fs::path log = dir / (std::string(c.road) + ".log");
        const int status = runChild(c.args, log);
        const std::string out = readText(log);
        SCOPED_TRACE(out);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(out.find("closing after: "), std::string::npos) << "closed during the build";
        EXPECT_NE(out.find(c.duringStep), std::string::npos);
        EXPECT_NE(out.find("loop returned\n"), std::string::npos);
        for (const char* said : {"box: ", "打包失败", "错误:", "自解压文件生成成功", "打包成功"})
            EXPECT_EQ(out.find(said), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(c.output));
        EXPECT_EQ(temporariesIn(c.output.parent_path()), std::vector<std::string> {});
    }
}
