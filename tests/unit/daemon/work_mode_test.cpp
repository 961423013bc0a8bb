/*
 * Checks the two ways the daemon learns its work mode: get_sysmode asks for the runtime device
 * type, and check_ap_mode reads the stored sysmode package. Each case builds its own temporary
 * root, writes the settings there, then compares the result and the captured error text. The
 * runtime test needs the project's uci tool ahead of others on PATH and is skipped where that tool
 * is not built.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "core/work_mode.h"
#include "common/temp_root.h"

namespace
{

// Puts our uci tool first on PATH for the commands the daemon runs.
class uci_on_path
{
  public:
    // Puts the folder in front of the old PATH, so other commands are still found. Without
    // LR_BINARY_DIR the tool is looked for below the working folder.
    uci_on_path()
    {
        const char *bin = getenv("LR_BINARY_DIR");
        dir_ = std::string(bin ? bin : ".") + "/tools/uci";
        const char *path = getenv("PATH");
        old_ = path ? path : "";
        setenv("PATH", (dir_ + ":" + old_).c_str(), 1);
    }
    // The environment belongs to the whole process, so the old value is put back even when the
    // test is skipped.
    ~uci_on_path() { setenv("PATH", old_.c_str(), 1); }
    bool present() const
    {
        struct stat st;
        return stat((dir_ + "/uci").c_str(), &st) == 0;
    }

  private:
    std::string dir_, old_;
};

TEST(GetSysmode, ReadsTheRuntimeDeviceType)
{
    uci_on_path path;
    if (!path.present())
        GTEST_SKIP() << "tools/uci not built";
    // The answer is searched for the letters, not compared whole: "xxAPyy" counts as AP and
    // "REPEATER" as RE. Anything else is reported and taken as AP. Seven characters of "REabcdeAP"
    // leave only RE. FOO is short enough for its own line end to be read too, hence two newlines
    // in its message, while "1234567" fills the limit and has one.
    struct Case {
        const char *state; // the state delta, or nullptr for none
        int want;
        const char *want_err;
    } cases[] = {
        {"repacd.repacd.DeviceType='RE'\n", 0, ""},
        {"repacd.repacd.DeviceType='AP'\n", 1, ""},
        {"repacd.repacd.DeviceType='xxAPyy'\n", 1, ""},
        {"repacd.repacd.DeviceType='REPEATER'\n", 0, ""},
        {"repacd.repacd.DeviceType='FOO'\n", 1, "Unknown mode FOO\n\n"},
        // Only the first seven characters are read.
        {"repacd.repacd.DeviceType='REabcdeAP'\n", 0, ""},
        {"repacd.repacd.DeviceType='1234567AP'\n", 1, "Unknown mode 1234567\n"},
        {nullptr, 1, "Unknown mode \n"},
    };
    for (const Case &c : cases) {
        temp_root root;
        root.write("/etc/config/repacd", "config repacd 'repacd'\n");
        if (c.state)
            root.write("/var/state/repacd", c.state);
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_sysmode(), c.want) << (c.state ? c.state : "no state");
        std::string err = testing::internal::GetCapturedStderr();
        if (*c.want_err) {
            EXPECT_NE(err.find(c.want_err), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find("Unknown mode"), std::string::npos) << err;
        }
    }
}

TEST(CheckApMode, ExactlyApInTheSysmodePackage)
{
    // Unlike the runtime check, this one wants the exact text, so "ap" is refused. A list named
    // mode does not count as the option, and each kind of missing setting has its own message.
    struct Case {
        const char *config; // /etc/config/sysmode, nullptr for none
        bool want;
        const char *want_err;
    } cases[] = {
        {"config sysmode 'sysmode'\n\toption mode 'AP'\n", true, ""},
        {"config sysmode 'sysmode'\n\toption mode 'ap'\n", false, ""},
        {"config sysmode 'sysmode'\n\toption mode 'RE'\n", false, ""},
        {"config sysmode 'sysmode'\n\tlist mode 'AP'\n", false,
         "Can't find option by name(mode).\n"},
        {"config sysmode 'sysmode'\n", false, "Can't find option by name(mode).\n"},
        {"config sysmode 'other'\n\toption mode 'AP'\n", false,
         "Can't find specified section by name(sysmode).\n"},
        {nullptr, false, "Fail to load uci package.\n"},
    };
    for (const Case &c : cases) {
        temp_root root;
        // This file makes the configuration folder exist, so the last case tests a missing package
        // and not a missing folder.
        root.write("/etc/config/keep", "");
        if (c.config)
            root.write("/etc/config/sysmode", c.config);
        // The flag starts at 1 so that each false result, failed loads included, has to clear it.
        ap_mode_flag = 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(check_ap_mode(), c.want) << (c.config ? c.config : "no package");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ap_mode_flag, c.want ? 1 : 0);
        if (*c.want_err) {
            EXPECT_NE(err.find(c.want_err), std::string::npos) << err;
        }
    }
}

} // namespace
