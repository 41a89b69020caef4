#pragma once
// velmora-bench: builds packages and installers headlessly through the window's own code.
#include <chrono>
#include <cstdio>
#include <string>

int benchDeb(int argc, char** argv);     // velmora-bench deb ...
int benchWin(int argc, char** argv);     // velmora-bench win ...
int benchCompare(int argc, char** argv); // velmora-bench compare deb|win SRC_DIR

// Stands in for the window's event pump and times it: the longest stretch without a pump is the
// longest the window would have been left unpainted, from the build's start to its return.
class PumpRecorder {
public:
    using Clock = std::chrono::steady_clock;

    void start(const std::string& stage)
    {
        last_ = Clock::now();
        stage_ = stage;
        gapStage_ = stage;
    }
    void pump()
    {
        const Clock::time_point now = Clock::now();
        note(now);
        if (pumps_ == 0)
            firstGap_ = now - last_;
        building_ = maxGap_;
        last_ = now;
        gapStage_ = stage_;
        ++pumps_;
    }
    // A log line: the gaps that begin after it are reported under its text.
    void stage(const std::string& text) { stage_ = text; }
    void finish()
    {
        const Clock::time_point now = Clock::now();
        note(now);
        finalGap_ = now - last_;
    }

    void print(std::FILE* to) const
    {
        std::fprintf(to, "pump gap max ms %.1f\n", maxGap_.count());
        std::fprintf(to, "pumps %lld\n", pumps_);
        std::fprintf(to, "pump gap max while building ms %.1f (between two pumps)\n", building_.count());
        std::fprintf(to, "pump gap first ms %.1f (the build's start to its first pump)\n", firstGap_.count());
        std::fprintf(to, "pump gap final ms %.1f (the last pump to the build's return: writing the output out)\n",
                     finalGap_.count());
        std::fprintf(to, "pump gap max after log line %s\n", maxStage_.c_str());
    }

private:
    void note(Clock::time_point now)
    {
        const std::chrono::duration<double, std::milli> gap = now - last_;
        if (gap > maxGap_) {
            maxGap_ = gap;
            maxStage_ = gapStage_;
        }
    }
    Clock::time_point last_ = Clock::now();
    std::chrono::duration<double, std::milli> maxGap_ {0}, building_ {0}, firstGap_ {0}, finalGap_ {0};
    long long pumps_ = 0;
    std::string stage_, gapStage_, maxStage_;
};
