// Every log line of the code under test, debug lines included: the console level is raised for
// the capture's life and standard output (dbg, WARN, ...) and standard error (ERR) are caught.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log/log.h"

class log_capture
{
  public:
    log_capture() : saved_(g_log_level)
    {
        g_log_level = 7;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~log_capture() { finish(); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    // Ends the capture; afterwards out and err hold what was written.
    void finish()
    {
        if (done_)
            return;
        done_ = true;
        fflush(stdout);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        g_log_level = saved_;
    }

    std::string out, err;

  private:
    int saved_;
    bool done_ = false;
};
