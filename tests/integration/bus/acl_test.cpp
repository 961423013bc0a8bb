// Access rules against the real broker: peers of other users reach it through its socket and are
// let through or turned away by the rules in the root's acl.d, as the broker loads them at start
// and again on SIGHUP.
#include "bus_test_env.h"
#include "bus_test_wire.h"

#include "blob/blobmsg.h"
#include "bus/bus_proto.h"

#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const char RULES_DIR[] = "/usr/share/acl.d";

struct credentials {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

gid_t gid_of(const char *name)
{
    group *g = getgrnam(name);
    return g ? g->gr_gid : gid_t(-1);
}

const char *name_of_gid(gid_t gid)
{
    group *g = getgrgid(gid);
    return g ? g->gr_name : "";
}

// The unprivileged user and its group, and a group it is not in by default.
struct second_user {
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    std::string name;
    gid_t other_group = gid_t(-1);
    bool ok() const { return uid != uid_t(-1) && gid != gid_t(-1) && other_group != gid_t(-1); }
};

second_user find_second_user()
{
    second_user u;
    if (passwd *pw = getpwnam("nobody")) {
        u.uid = pw->pw_uid;
        u.gid = pw->pw_gid;
        u.name = pw->pw_name;
    }
    for (const char *g : {"users", "daemon", "bin"}) {
        gid_t id = gid_of(g);
        if (id != gid_t(-1) && id != 0 && id != u.gid) {
            u.other_group = id;
            break;
        }
    }
    return u;
}

// A connection made by a child that took on the credentials first: the kernel records the
// connecting process's identity, and the broker judges the socket by it for good.
int connect_as(const std::string &path, const credentials &cr)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(cr.groups.size(), cr.groups.data()) < 0 || setgid(cr.gid) < 0 ||
            setuid(cr.uid) < 0)
            _exit(2);
        _exit(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 ? 0 : 1);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A bus client speaking raw frames.
struct wire_client {
    raw_peer p;
    uint16_t seq = 0;
    uint32_t id = 0;

    explicit wire_client(int fd) : p(fd)
    {
        std::vector<uint8_t> hello = p.read_frame();
        if (hello.size() == 12 && hello[1] == BUS_MSG_HELLO)
            id = be32_at(hello, 4);
    }

    uint16_t send(uint8_t type, uint32_t peer, blob_buf *m, uint16_t use_seq = 0)
    {
        uint16_t s = use_seq ? use_seq : ++seq;
        EXPECT_TRUE(p.send_bytes(bus_frame(type, s, peer, blob_head(m))));
        return s;
    }

    // The status that ends request s; the DATA replies before it go to *data.  -1 when the
    // connection ends first.
    int status_of(uint16_t s, std::vector<std::vector<uint8_t>> *data = nullptr)
    {
        for (;;) {
            std::vector<uint8_t> f = p.read_frame();
            if (f.size() < 12)
                return -1;
            uint16_t fs = uint16_t(f[2] << 8 | f[3]);
            if (fs != s)
                continue;
            if (f[1] == BUS_MSG_DATA && data)
                data->push_back(f);
            if (f[1] == BUS_MSG_STATUS)
                return f.size() >= 20 ? int(be32_at(f, 16)) : -1;
        }
    }

    // An anonymous object (listener or subscriber); 0 when refused.
    uint32_t add_anonymous()
    {
        blob_buf m;
        blob_buf_init(&m, 0);
        std::vector<std::vector<uint8_t>> data;
        if (status_of(send(BUS_MSG_ADD_OBJECT, 0, &m), &data) != 0 || data.size() != 1)
            return 0;
        return be32_at(data[0], 16);
    }
};

// Publishes "lanroster" with methods "status" and "delete"; returns the object id.
uint32_t publish_lanroster(wire_client &owner)
{
    blob_buf m;
    blob_buf_init(&m, 0);
    blob_put_string(&m, BUS_ATTR_OBJPATH, "lanroster");
    size_t sig = blob_nest_start(&m, BUS_ATTR_SIGNATURE);
    for (const char *name : {"status", "delete"})
        blobmsg_close_table(&m, blobmsg_open_table(&m, name));
    blob_nest_end(&m, sig);
    std::vector<std::vector<uint8_t>> data;
    EXPECT_EQ(owner.status_of(owner.send(BUS_MSG_ADD_OBJECT, 0, &m), &data), 0);
    return data.size() == 1 ? be32_at(data[0], 16) : 0;
}

// What a peer can do on the bus, as the statuses the broker gives it.
struct outcome {
    int call_status; // invoke "lanroster" "status", answered 0 by its owner when forwarded
    int call_delete; // invoke "lanroster" "delete"
    int listed;      // methods of "lanroster" a lookup shows (-1: the object is hidden)
    int publish;     // publish "cloudpush"
    int subscribe;   // subscribe to "lanroster"
    int listen;      // register for "cloudpush_message"
    int send;        // send "cloudpush_message"
};

std::string text_of(const outcome &o)
{
    char buf[160];
    snprintf(buf, sizeof(buf),
             "call %d delete %d listed %d publish %d subscribe %d listen %d send %d", o.call_status,
             o.call_delete, o.listed, o.publish, o.subscribe, o.listen, o.send);
    return buf;
}

const outcome ALL_ALLOWED = {0, 0, 2, 0, 0, 0, 0};
const outcome NONE_ALLOWED = {6, 6, -1, 2, 4, 6, 6};

int call(wire_client &c, wire_client &owner, uint32_t obj, const char *method)
{
    blob_buf m;
    bus_put_call(&m, obj, method);
    uint16_t s = c.send(BUS_MSG_INVOKE, obj, &m);
    // A ping right behind it: its echo comes first unless the broker answered the call itself.
    blob_buf_init(&m, 0);
    uint16_t ping = c.send(BUS_MSG_PING, 0, &m);
    std::vector<uint8_t> first = c.p.read_frame();
    if (first.size() >= 20 && first[1] == BUS_MSG_STATUS &&
        uint16_t(first[2] << 8 | first[3]) == s) {
        c.status_of(ping);
        return int(be32_at(first, 16));
    }
    EXPECT_EQ(c.status_of(ping), 0);
    for (;;) {
        std::vector<uint8_t> f = owner.p.read_frame();
        if (f.empty())
            return -1;
        if (f[1] != BUS_MSG_INVOKE)
            continue; // notifications about subscribers
        blob_buf_init(&m, 0);
        blob_put_u32(&m, BUS_ATTR_STATUS, 0);
        blob_put_u32(&m, BUS_ATTR_OBJID, obj);
        owner.send(BUS_MSG_STATUS, be32_at(f, 4), &m, uint16_t(f[2] << 8 | f[3]));
        return c.status_of(s);
    }
}

int listed_methods(wire_client &c)
{
    blob_buf m;
    blob_buf_init(&m, 0);
    blob_put_string(&m, BUS_ATTR_OBJPATH, "lanroster");
    std::vector<std::vector<uint8_t>> data;
    EXPECT_EQ(c.status_of(c.send(BUS_MSG_LOOKUP, 0, &m), &data), 0);
    if (data.empty())
        return -1;
    const blob_attr *container =
        blob_attr_from_buffer(data[0].data() + BUS_HDR_LEN, data[0].size() - BUS_HDR_LEN);
    bus_msg_attrs a;
    bus_msg_attrs_parse(container, &a);
    if (!a.tb[BUS_ATTR_SIGNATURE])
        return -2;
    int n = 0;
    const blob_attr *e;
    size_t rem;
    blob_for_each_attr(e, a.tb[BUS_ATTR_SIGNATURE], rem) n++;
    return n;
}

int event_call(wire_client &c, const char *method, const std::function<void(blob_buf *)> &body)
{
    blob_buf m;
    blob_buf_init(&m, 0);
    blob_put_u32(&m, BUS_ATTR_OBJID, BUS_SYSTEM_OBJECT_EVENT);
    blob_put_string(&m, BUS_ATTR_METHOD, method);
    size_t d = blob_nest_start(&m, BUS_ATTR_DATA);
    body(&m);
    blob_nest_end(&m, d);
    return c.status_of(c.send(BUS_MSG_INVOKE, BUS_SYSTEM_OBJECT_EVENT, &m));
}

int register_for(wire_client &c, uint32_t obj, const char *pattern)
{
    blob_buf m;
    bus_put_event_register(&m, obj, pattern);
    return c.status_of(c.send(BUS_MSG_INVOKE, BUS_SYSTEM_OBJECT_EVENT, &m));
}

outcome try_everything(wire_client &c, wire_client &owner, uint32_t obj)
{
    outcome o{};
    o.call_status = call(c, owner, obj, "status");
    o.call_delete = call(c, owner, obj, "delete");
    o.listed = listed_methods(c);

    blob_buf m;
    blob_buf_init(&m, 0);
    blob_put_string(&m, BUS_ATTR_OBJPATH, "cloudpush");
    blob_nest_end(&m, blob_nest_start(&m, BUS_ATTR_SIGNATURE));
    o.publish = c.status_of(c.send(BUS_MSG_ADD_OBJECT, 0, &m));

    uint32_t anon = c.add_anonymous();
    EXPECT_NE(anon, 0u);
    blob_buf_init(&m, 0);
    blob_put_u32(&m, BUS_ATTR_OBJID, anon);
    blob_put_u32(&m, BUS_ATTR_TARGET, obj);
    o.subscribe = c.status_of(c.send(BUS_MSG_SUBSCRIBE, 0, &m));
    o.listen = register_for(c, anon, "cloudpush_message");
    o.send = event_call(c, "send", [](blob_buf *b) {
        blobmsg_add_string(b, "id", "cloudpush_message");
        blobmsg_close_table(b, blobmsg_open_table(b, "data"));
    });
    return o;
}

// The root folder is private to its maker; others must reach the socket below it.
void open_to_others(const temp_root &root)
{
    ASSERT_EQ(chmod(root.dir().c_str(), 0755), 0);
}

class AccessRules : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "connecting as another user needs root";
        user = find_second_user();
        if (!user.ok())
            GTEST_SKIP() << "no unprivileged user and second group on this machine";
    }
    second_user user;
};

TEST_F(AccessRules, GrantsByUserAndGroupRootAndMalformedFiles)
{
    const std::string own_group = name_of_gid(user.gid);
    const std::string other_group = name_of_gid(user.other_group);
    // Everything a client of the daemon's object needs; method and name patterns as the
    // simulator's companions would be given them.
    auto grant = [](const std::string &who, const char *object, const char *method) {
        return "{" + who + ", \"access\": {\"" + object + "\": {\"methods\": [\"" + method +
               "\"]}}, \"publish\": [\"cloudpush\"], \"subscribe\": [\"lanroster\"], "
               "\"listen\": [\"cloudpush_*\"], \"send\": [\"cloudpush_message\"]}";
    };
    struct file {
        const char *name;
        std::string text;
        unsigned mode;
    };
    struct access_case {
        const char *what;
        std::vector<file> files;
        credentials peer;
        outcome expected;
        int skipped; // files reported as unusable
    };
    const credentials nobody{user.uid, user.gid, {}};
    std::vector<gid_t> many_groups = {user.other_group};
    for (gid_t g = 60001; g < 60041; g++)
        many_groups.push_back(g);
    const access_case cases[] = {
        {"no rules at all", {}, nobody, NONE_ALLOWED, 0},
        {"rules for somebody else",
         {{"other.json", grant("\"user\": \"root\"", "*", "*"), 0644},
          {"group.json", grant("\"group\": \"" + other_group + "\"", "*", "*"), 0644}},
         nobody,
         NONE_ALLOWED,
         0},
        {"user grant of one method",
         {{"nobody.json", grant("\"user\": \"" + user.name + "\"", "lanroster", "status"), 0644}},
         nobody,
         {0, 6, 1, 0, 0, 0, 0},
         0},
        {"group grant by the primary group, patterns with a trailing star",
         {{"g.json", grant("\"group\": \"" + own_group + "\"", "lan*", "*"), 0644}},
         nobody,
         ALL_ALLOWED,
         0},
        {"group grant by a supplementary group",
         {{"g.json", grant("\"group\": \"" + other_group + "\"", "lanroster", "del*"), 0644}},
         {user.uid, user.gid, {user.other_group}},
         {6, 0, 1, 0, 0, 0, 0},
         0},
        {"group grant to a peer in more groups than the broker keeps",
         {{"g.json", grant("\"group\": \"" + other_group + "\"", "lanroster", "del*"), 0644}},
         {user.uid, user.gid, many_groups},
         {6, 0, 1, 0, 0, 0, 0},
         0},
        {"root needs no rules", {}, {0, 0, {}}, ALL_ALLOWED, 0},
        {"malformed and unsafe files are skipped, the good one is used; a rule for an account "
         "that does not exist is for nobody",
         {{"a-broken.json", "{\"user\": \"" + user.name + "\", ", 0644},
          {"b-not-a-list.json", "{\"user\": \"" + user.name + "\", \"publish\": \"cloudpush\"}",
           0644},
          {"c-both.json", "{\"user\": \"" + user.name + "\", \"group\": \"" + own_group + "\"}",
           0644},
          {"d-unknown-user.json", grant("\"user\": \"no such user here\"", "*", "*"), 0644},
          {"e-writable.json", grant("\"user\": \"" + user.name + "\"", "*", "*"), 0666},
          {"f-array.json", "[1, 2]", 0644},
          {"g-good.json", "{\"user\": \"" + user.name + "\", \"send\": [\"cloudpush_message\"]}",
           0644},
          {"h-not-rules.txt", grant("\"user\": \"" + user.name + "\"", "*", "*"), 0644}},
         nobody,
         {6, 6, -1, 2, 4, 6, 0},
         5},
    };
    for (const access_case &c : cases) {
        SCOPED_TRACE(c.what);
        bus_test_env env([&](const temp_root &root) {
            open_to_others(root);
            root.make_dirs(RULES_DIR);
            for (const file &f : c.files) {
                std::string path = std::string(RULES_DIR) + "/" + f.name;
                root.write(path, f.text);
                // The umask must not decide what the case is about.
                ASSERT_EQ(chmod(root.path(path).c_str(), f.mode), 0);
            }
        });
        ASSERT_TRUE(env.ok());
        wire_client owner(connect_as(env.socket(), {0, 0, {}}));
        uint32_t obj = publish_lanroster(owner);
        ASSERT_NE(obj, 0u);
        int fd = connect_as(env.socket(), c.peer);
        ASSERT_GE(fd, 0);
        wire_client peer(fd);
        ASSERT_NE(peer.id, 0u);
        EXPECT_EQ(text_of(try_everything(peer, owner, obj)), text_of(c.expected));

        std::string err = env.take_broker_stderr();
        int skipped = 0;
        for (size_t at = 0;
             (at = err.find("ubusd: skipping access rules ", at)) != std::string::npos; at++)
            skipped++;
        EXPECT_EQ(skipped, c.skipped) << err;
    }
}

// New rules take effect on SIGHUP, announced with the new generation number; connections made
// before keep their identity and are judged by the new rules.
TEST_F(AccessRules, ReloadedOnHangup)
{
    bus_test_env env([&](const temp_root &root) {
        open_to_others(root);
        root.make_dirs(RULES_DIR);
    });
    ASSERT_TRUE(env.ok());
    wire_client owner(connect_as(env.socket(), {0, 0, {}}));
    uint32_t listener = owner.add_anonymous();
    ASSERT_EQ(register_for(owner, listener, "ubus.acl.sequence"), 0);
    wire_client peer(connect_as(env.socket(), {user.uid, user.gid, {}}));
    auto send_event = [&] {
        return event_call(peer, "send", [](blob_buf *b) {
            blobmsg_add_string(b, "id", "cloudpush_message");
            blobmsg_close_table(b, blobmsg_open_table(b, "data"));
        });
    };
    EXPECT_EQ(send_event(), 6);

    {
        FILE *f = fopen((env.root() + RULES_DIR + "/cloudpush.json").c_str(), "w");
        ASSERT_TRUE(f);
        fprintf(f, "{\"user\": \"%s\", \"send\": [\"cloudpush_*\"]}\n", user.name.c_str());
        fclose(f);
    }
    ASSERT_EQ(kill(env.broker_pid(), SIGHUP), 0);
    std::vector<uint8_t> ev = owner.p.read_frame();
    // {"sequence": 2}: the start-up load was the first generation.
    EXPECT_TRUE(bytes_match(ev, "00 05 ???? 00000000 | 0000003c | 03000008 " + hex32(listener) +
                                    " | " + hex_str_attr(BUS_ATTR_METHOD, "ubus.acl.sequence") +
                                    " | 07000018 85000014 00087365 7175656e 63650000 00000002"))
        << bytes_hex(ev);
    EXPECT_EQ(send_event(), 0);
}

} // namespace
