#include "core/dev_id.h"

#include <cstdio>
#include <cstring>
#include <csignal>
#include <sys/wait.h>

#include "base/owned.h"
#include "base/text_copy.h"

namespace
{
// One line of unitinfo output is read: 254 characters and the terminator.
constexpr size_t kUnitinfoLine = 255;

void strip_trailing_tabs_newlines(char *text)
{
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\t' || text[n - 1] == '\n'))
        text[--n] = '\0';
}
} // namespace

bool read_unitinfo_dev_id(char (&out)[kDevIdLen])
{
    char cmd[32];
    snprintf(cmd, sizeof cmd, "unitinfo %s", "DEV_ID");
    unique_pipe pipe(popen(cmd, "re"));
    if (!pipe)
        return false;
    char line[kUnitinfoLine] = {};
    if (!fgets(line, sizeof line, pipe.get()))
        line[0] = '\0';
    // What a failing command prints is its complaint, not this node's identity: it counts as
    // a command that could not be run.  Closing the pipe after the first line may end a
    // talkative command with SIGPIPE, which says nothing about the line it printed.
    // A status that cannot be had (-1) is no evidence of a failure.
    int status = pclose(pipe.release());
    bool failed = status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0) &&
                  !(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
    if (failed)
        return false;
    strip_trailing_tabs_newlines(line);
    copy_text_bounded(out, line);
    return true;
}
