#include "core/dev_id.h"

#include <cstdio>
#include <cstring>
#include <csignal>
#include <sys/wait.h>

#include "base/owned.h"
#include "base/text_copy.h"
#include "core/command.h"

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
    command_output run = run_command_output(cmd);
    if (!run.out)
        return false;
    char line[kUnitinfoLine] = {};
    if (!fgets(line, sizeof line, run.out.get()))
        line[0] = '\0';
    // What a failing command prints is its complaint, not this node's identity: it counts as
    // a command that could not be run.
    // A status that cannot be had (-1) is no evidence of a failure.
    if (run.status != -1 && !(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0))
        return false;
    strip_trailing_tabs_newlines(line);
    copy_text_bounded(out, line);
    return true;
}
