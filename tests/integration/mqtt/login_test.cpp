// Logins: TLS against a test CA made here with openssl, and a password that stays out of every
// log line and the process list.
#include <gtest/gtest.h>

#include "mqtt_env.h"

using namespace lrtest;

namespace
{
// The settings a test writes reach the companion through env, while mqtt is the broker it logs in
// to. env is declared before mqtt because mqtt keeps a reference to env.root, and members are
// destroyed in reverse order, so the root outlives the broker that uses it.
class Login : public ::testing::Test
{
  protected:
    void SetUp() override { env.broker = env.root.start_broker(); }
    // Only the lines that all the cases share. Host, TLS and login options are appended by each
    // test, and the port has to be known by then.
    std::vector<std::string> base(int port)
    {
        return {"option enabled '1'", "option port '" + std::to_string(port) + "'"};
    }
    // The console is emptied before the new settings take effect, so companion_errors() afterwards
    // counts only what these settings caused. The first call starts the companion; later ones
    // reload the running process with SIGHUP, which is how a change of settings is tested without
    // a new process.
    void start_with(std::vector<std::string> lines)
    {
        env.root.write("/dev/console", "");
        env.settings(lines);
        if (env.companion.running())
            env.reload_companion();
        else
            env.start_companion();
    }
    // Runs openssl in the root's /pki; true when it succeeded.
    bool openssl(const std::string &args)
    {
        // The arguments go through a shell unquoted, so names and subjects must not hold spaces or
        // shell characters. Relative file names in them land in /pki because of the cd.
        return sh("cd " + env.root.path("/pki") + " && openssl " + args + " >/dev/null 2>&1") == 0;
    }
    // Self-signed, with the key left unencrypted by -nodes so that openssl never stops to ask for
    // a passphrase. Leaves name.key and name.pem, which make_server() needs for signing.
    bool make_ca(const std::string &name)
    {
        return openssl("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " +
                       name + ".key -out " + name + ".pem");
    }
    // A server certificate signed by ca for the given subjectAltName.
    bool make_server(const std::string &name, const std::string &ca, const std::string &san)
    {
        // The name goes in by a file because signing with "x509 -req" takes extensions from
        // -extfile; the request itself carries only the CN.
        env.root.write("/pki/" + name + ".ext", "subjectAltName=" + san + "\n");
        // Key and request first, then the signature; when the first step fails the second is not
        // run.
        return openssl("req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + name +
                       ".key -out " + name + ".csr") &&
               openssl("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                       ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name +
                       ".pem");
    }
    // The tests' own mosquitto_sub runs and the port check in start() reach the same listener, so
    // the bare number says little. Compare two counts with no such call between them.
    size_t connects() const { return count_of(mqtt.log(), "New connection from"); }
    mqtt_env env;
    mqtt_broker mqtt{env.root, "mosquitto"};
};

TEST_F(Login, TlsChecksTheServerCertificateAndItsName)
{
    env.root.files().make_dirs("/pki");
    ASSERT_TRUE(make_ca("ca"));
    ASSERT_TRUE(make_ca("otherca"));
    ASSERT_TRUE(make_server("server", "ca", "IP:127.0.0.1,DNS:localhost"));
    ASSERT_TRUE(make_server("named", "ca", "DNS:broker.lan"));
    // Chosen ahead of start() because the listener line in tls_conf needs the number, and kept for
    // every restart below.
    const int port = free_loopback_port();
    // Brings its own "listener" line, so start() adds none and the certificate options apply to
    // this listener. start() does not read the port out of this text, which is why it is also
    // passed separately. The paths are host paths, unlike the companion's cafile setting, which is
    // given as seen inside the root.
    auto tls_conf = [&](const std::string &cert) {
        return "listener " + std::to_string(port) + " 127.0.0.1\ncafile " +
               env.root.path("/pki/ca.pem") + "\ncertfile " +
               env.root.path("/pki/" + cert + ".pem") + "\nkeyfile " +
               env.root.path("/pki/" + cert + ".key") + "\n";
    };
    ASSERT_TRUE(mqtt.start(tls_conf("server"), port)) << mqtt.log();
    const std::vector<std::string> sub_tls{"--cafile", env.root.path("/pki/ca.pem")};

    // The right CA: connected, and its status is there.
    std::vector<std::string> good = base(port);
    good.insert(good.end(),
                {"option host '127.0.0.1'", "option tls '1'", "option cafile '/pki/ca.pem'"});
    start_with(good);
    EXPECT_TRUE(wait_until([&] {
        return mqtt.retained("#", sub_tls).find("lanroster/NODE-MAIN-1/status online") !=
               std::string::npos;
    })) << env.companion_lines()
        << mqtt.log();
    EXPECT_EQ(env.companion_errors(), 0u) << env.companion_lines();

    // In the first case the server is the good one and the companion trusts the wrong CA; in the
    // second the CA is right and the certificate's name is wrong.
    struct Case {
        const char *server_cert;
        std::vector<std::string> lines;
        const char *error;
    } refused[] = {
        {"server",
         {"option host '127.0.0.1'", "option tls '1'", "option cafile '/pki/otherca.pem'"},
         "certificate verify failed"},
        // Signed by the right CA, but for another name than the one connected to.
        {"named",
         {"option host '127.0.0.1'", "option tls '1'", "option cafile '/pki/ca.pem'"},
         "certificate verify failed"},
    };
    // The companion is still running from the step before, so each case reaches it as a reload,
    // after the broker is back on the same port with the case's certificate.
    for (const Case &c : refused) {
        mqtt.stop();
        ASSERT_TRUE(mqtt.start(tls_conf(c.server_cert), port)) << mqtt.log();
        std::vector<std::string> lines = base(port);
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        start_with(lines);
        ASSERT_TRUE(wait_until([&] { return env.companion_errors() >= 1; }))
            << env.companion_lines();
        // Taken once the error is out. Up to the comparison below nothing in the test connects to
        // the broker, so any increase would come from the companion.
        size_t attempts = connects();
        // Given time for several back-off rounds: no further attempt, no further line.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::string out = env.companion_lines();
        // The wait above is content with one or more; exactly one after the pause shows that the
        // error was not repeated.
        EXPECT_EQ(env.companion_errors(), 1u) << out;
        EXPECT_NE(out.find("TLS with 127.0.0.1:" + std::to_string(port) + " failed"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(c.error), std::string::npos) << out;
        EXPECT_EQ(connects(), attempts) << mqtt.log();
        EXPECT_EQ(mqtt.retained("#", sub_tls).find("status online"), std::string::npos);
    }
}

TEST_F(Login, PasswordFromItsFileOnlyAndWrongOneIsOneError)
{
    // An unusual string, so that any hit in the searches at the end can only be this password.
    const std::string secret = "Pw-7f3a91c2-only-here";
    env.root.files().make_dirs("/etc/mqtt");
    ASSERT_EQ(sh("mosquitto_passwd -c -b " + env.root.path("/etc/mqtt/broker.passwd") + " roster " +
                 secret + " >/dev/null 2>&1"),
              0);
    env.root.files().write("/etc/mqtt/wrong", "not-the-password\n", 0600);
    // No port is given, so start() picks a free one, and mqtt.port() is valid only after this
    // call. Naming allow_anonymous here keeps start() from adding its own "true".
    ASSERT_TRUE(mqtt.start("allow_anonymous false\npassword_file " +
                           env.root.path("/etc/mqtt/broker.passwd") + "\n"))
        << mqtt.log();
    std::vector<std::string> lines = base(mqtt.port());
    lines.insert(lines.end(), {"option host '127.0.0.1'", "option username 'roster'",
                               "option password_file '/etc/mqtt/wrong'"});
    start_with(lines);
    ASSERT_TRUE(wait_until([&] { return env.companion_errors() >= 1; })) << env.companion_lines();
    size_t attempts = connects();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(env.companion_errors(), 1u) << env.companion_lines();
    EXPECT_NE(env.companion_lines().find("refused the connection"), std::string::npos)
        << env.companion_lines();
    EXPECT_EQ(connects(), attempts) << "not a loop\n" << mqtt.log();

    // Fixed in place, the same settings: the reload tries again.
    env.root.files().write("/etc/mqtt/wrong", secret + "\n", 0600);
    // The option lines are identical; only the content of the password file changed. The console
    // is emptied again, so the warning count and the search for the secret below cover the time in
    // which the companion had the real password.
    start_with(lines);
    const std::vector<std::string> login{"-u", "roster", "-P", secret};
    EXPECT_TRUE(wait_until([&] {
        return mqtt.retained("#", login).find("lanroster/NODE-MAIN-1/status online") !=
               std::string::npos;
    })) << env.companion_lines();
    // Without TLS the password crosses the network as it is: said once, as a warning.
    EXPECT_EQ(count_of(env.companion_lines(), "without TLS"), 1u) << env.companion_lines();

    // Nowhere to be read: the console, the system log, the command line, the process list.
    EXPECT_EQ(env.root.console().find(secret), std::string::npos);
    for (const std::string &entry : env.root.syslog())
        EXPECT_EQ(entry.find(secret), std::string::npos) << entry;
    EXPECT_EQ(read_file("/proc/" + std::to_string(env.companion.pid()) + "/cmdline").find(secret),
              std::string::npos);
    // mosquitto_passwd and mosquitto_sub were given the secret as an argument, but both have ended
    // by now, so a hit would come from a process still running.
    run_result ps = run({"ps", "-eo", "pid,args"}, {});
    ASSERT_EQ(ps.exit_code, 0);
    // Shows that the listing does include the companion; without it, the missing secret would
    // prove nothing.
    EXPECT_NE(ps.out.find("lanroster_mqtt"), std::string::npos) << ps.out;
    EXPECT_EQ(ps.out.find(secret), std::string::npos);
    EXPECT_EQ(read_file(env.root.path("/etc/config/lanroster")).find(secret), std::string::npos);
}
} // namespace
