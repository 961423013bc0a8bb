// cloudpush: the "cloudpush_message" events it takes and refuses, sent over a real broker to
// the handler in this process, with the Lua upload module and the batch files in a temporary
// root.  The program itself is in cloudpush_program_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "core/run_limit.h"
#include "harness.h"
#include "log/log.h"
#include "loop/loop.h"
#include "paths/paths.h"
#include "upload/cloudpush.h"
#include "upload_files.h"

using namespace lrtest;

namespace
{

// Two connections to one broker stand for the two sides: sender publishes, the broker routes the
// event back, and the loop hands it to the callback on receiver. The handler's parent half
// therefore runs in the test process, and a forked child does the file and upload work. Uploads
// are seen through /tmp/got, refusals through the captured log.
class UploadEvents : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        path_root_reload();
        put(root, kModule, kUploader);
        broker = root.start_broker();
        // A fatal failure in SetUp skips the test body, but TearDown still runs.
        ASSERT_TRUE(broker.running());
        ASSERT_EQ(loop_init(), 0);
        receiver.reset(bus_connect(root.socket_path().c_str()));
        sender.reset(bus_connect(root.socket_path().c_str()));
        ASSERT_TRUE(receiver && sender);
        // The loop must exist before a connection is attached to it. The sender stays outside the
        // loop, since it has nothing to receive.
        bus_add_loop(receiver.get());
        // The program's own callback, wrapped only to count the events it was handed.
        handler.priv = this;
        // The lambda captures nothing and finds the fixture through ev->priv, which is why priv is
        // set before registration. The count goes up after handle_upload_events has returned, so a
        // test that sees the new count may look at the results of the finished call.
        handler.cb = [](bus_context *ctx, bus_event_handler *ev, const char *type,
                        const blob_attr *msg) {
            handle_upload_events(ctx, ev, type, msg);
            ++static_cast<UploadEvents *>(ev->priv)->handled;
        };
        ASSERT_EQ(bus_register_event_handler(receiver.get(), &handler, kUploadEventName), 0);
        saved_level = g_log_level;
        saved_ident = g_log_ident;
        // The tests match "dbg" lines as well as errors, so the level has to let them through, and
        // the ident supplies the "cloudpush: " prefix they expect. Both are process-wide globals,
        // hence the saved copies.
        g_log_level = 7;
        g_log_ident = "cloudpush";
    }
    void TearDown() override
    {
        g_log_level = saved_level;
        g_log_ident = saved_ident;
        // Connections go before the loop, because the receiver is still attached to it.
        sender.reset();
        receiver.reset();
        loop_done();
        path_root_reload();
    }

    // Sends the event with the JSON body and serves the receiver until it was handled; what the
    // handler and its child logged meanwhile.
    std::string send(const std::string &json)
    {
        scoped_blob_buf body;
        EXPECT_TRUE(blobmsg_add_json_from_string(&body.buf, json.c_str())) << json;
        // Taken before sending, so the wait below is for this event and not for an earlier one.
        int before = handled;
        // The capture works on the file descriptors, which a forked child inherits, so the child's
        // lines end up in the same text as the parent's.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(bus_send_event(sender.get(), kUploadEventName, blob_head(&body.buf)), 0);
        // The round limit turns a lost event into a failed count check below instead of a hanging
        // test.
        for (int round = 0; handled == before && round < 2000; ++round)
            loop_run_once(10);
        // Nothing between starting and ending the capture leaves the function early; an unfinished
        // capture would break the next one. Standard output is put before standard error, so the
        // order of lines across the two streams is lost and tests search for lines instead.
        std::string logged = testing::internal::GetCapturedStdout();
        logged += testing::internal::GetCapturedStderr();
        // Exactly one more: an event delivered twice in the same round fails as well.
        EXPECT_EQ(handled, before + 1) << json;
        return logged;
    }
    // The name is pasted in without JSON escaping, so it must hold no quotes or backslashes.
    // send(2, kBatch) gives {"upload_num":2,"file_name":"/tmp/1700000000_upload_message"}.
    std::string send(int upload_num, const std::string &file_name)
    {
        return send("{\"upload_num\":" + std::to_string(upload_num) + ",\"file_name\":\"" +
                    file_name + "\"}");
    }
    // Tests compare this with "" when nothing was uploaded, the case in which the Lua module has
    // not created the file.
    std::string got() const { return read_file(root.path("/tmp/got")); }
    bool exists(const std::string &abs) const
    {
        struct stat st = {};
        // lstat looks at the name itself, so a symbolic link counts as present whatever it points
        // to.
        return lstat(root.path(abs).c_str(), &st) == 0;
    }

    // Members are destroyed in reverse order, so the root is declared first to outlast the broker
    // and the connections that use its socket path.
    router_root root{temp_root::set_env};
    child broker;
    bus_ctx_ptr receiver, sender;
    // Registered by address, so it has to live as long as the receiver's registration; TearDown
    // drops the receiver while this member still exists.
    bus_event_handler handler;
    int handled = 0;
    int saved_level = 0;
    const char *saved_ident = nullptr;
};

// The two records differ in each field the JSON shows, so a mix-up between records or a swapped
// flag changes the text: is_guest 0 and 1 give NON_GUEST and GUEST, is_connect 1 and 0 give
// associate and disassociate.
TEST_F(UploadEvents, ABatchIsUploadedRecordByRecordAndRemoved)
{
    upload_record guest = record_of("aa:bb:cc:dd:ee:02", "tablet", "192.168.1.3", 1, 1);
    guest.is_connect = 0;
    put(root, kBatch,
        bytes_of({record_of("aa:bb:cc:dd:ee:01", "laptop", "192.168.1.2", 0, 0), guest}));
    std::string logged = send(2, kBatch);
    EXPECT_EQ(got(), "{ \"mac\": \"aa:bb:cc:dd:ee:01\", \"name\": \"laptop\", \"ip\": "
                     "\"192.168.1.2\", \"guest\": \"NON_GUEST\", \"network_type\": 0, \"action\": "
                     "\"associate\" }\n"
                     "{ \"mac\": \"aa:bb:cc:dd:ee:02\", \"name\": \"tablet\", \"ip\": "
                     "\"192.168.1.3\", \"guest\": \"GUEST\", \"network_type\": 1, \"action\": "
                     "\"disassociate\" }\n");
    EXPECT_FALSE(exists(kBatch));
    // The lines are drawn from both records: the MAC, host name, is_guest 0 and is_connect 1
    // belong to the laptop, network_type 1 and the .3 address to the tablet.
    for (const char *line : {"cloudpush: dbg: [handle_upload_events] Create child process\n",
                             "cloudpush: dbg: [handle_upload_events] Child process END\n",
                             "cloudpush: dbg: [notify_clients_action] mac       : "
                             "aa:bb:cc:dd:ee:01\n",
                             "cloudpush: dbg: [notify_clients_action] hostname  : laptop\n",
                             "cloudpush: dbg: [notify_clients_action] is_guest  : 0\n",
                             "cloudpush: dbg: [notify_clients_action] network_type  : 1\n",
                             "cloudpush: dbg: [notify_clients_action] is_connect: 1\n",
                             "cloudpush: dbg: [notify_clients_action] ipaddr    : 192.168.1.3\n"})
        EXPECT_NE(logged.find(line), std::string::npos) << line << logged;
    EXPECT_EQ(count_of(logged, "ERR"), 0u) << logged;
}

// Both members must be present and of the right type before anything is forked or touched.
TEST_F(UploadEvents, EventsWithoutBothMembersOfTheirTypesForkNothing)
{
    put(root, kBatch, bytes_of({record_of("aa:bb:cc:dd:ee:01", "laptop", "192.168.1.2", 0, 0)}));
    const std::string name = std::string("\"file_name\":\"") + kBatch + "\"";
    // Among the wrong types, 2147483648 is one more than a signed 32-bit integer holds, so it is
    // refused like a string, a boolean or an array would be.
    for (const std::string &json :
         {std::string("{}"), std::string("{\"upload_num\":1}"), "{" + name + "}",
          "{\"upload_num\":\"1\"," + name + "}", std::string("{\"upload_num\":1,\"file_name\":5}"),
          "{\"upload_num\":2147483648," + name + "}", "{\"upload_num\":true," + name + "}",
          "{\"upload_num\":[1]," + name + "}"}) {
        std::string logged = send(json);
        EXPECT_EQ(count_of(logged, "cloudpush: ERR: ubus evevt has no params\n"), 1u)
            << json << logged;
        EXPECT_EQ(count_of(logged, "Create child process"), 0u) << json;
        // Checked inside the loop because the cases share one batch file; a case that consumed it
        // would weaken those after it.
        EXPECT_TRUE(exists(kBatch)) << json;
    }
    EXPECT_EQ(got(), "");
}

// The file holds one whole record and 7 more bytes while the event announces two. The complete
// first record is not uploaded either: the read has to deliver the full count before uploading
// starts.
TEST_F(UploadEvents, ShortFileIsRemovedAndNothingUploaded)
{
    put(root, kBatch,
        bytes_of({record_of("aa:bb:cc:dd:ee:01", "laptop", "192.168.1.2", 0, 0)}) + "partial");
    std::string logged = send(2, kBatch);
    EXPECT_EQ(count_of(logged, std::string("cloudpush: ERR: read file ") + kBatch + " failed!\n"),
              1u)
        << logged;
    EXPECT_FALSE(exists(kBatch));
    EXPECT_EQ(got(), "");

    // A batch file that is not there: logged, nothing else.
    logged = send(1, kBatch);
    EXPECT_EQ(count_of(logged, std::string("cloudpush: ERR: open file ") + kBatch + " failed! \n"),
              1u)
        << logged;
    EXPECT_EQ(got(), "");
}

// The replacement module loads but lacks new_cloudpush_func. Three errors with a single "Child
// process END" show that a failing record does not stop the ones after it, and that the batch is
// removed rather than kept for another try.
TEST_F(UploadEvents, WithoutTheUploadFunctionEveryRecordLogsAndTheBatchCompletes)
{
    put(root, kModule, "return { other = function() end }\n");
    std::vector<upload_record> records;
    for (int i = 0; i < 3; ++i)
        records.push_back(record_of("aa:bb:cc:dd:ee:01", "laptop", "192.168.1.2", 0, 0));
    put(root, kBatch, bytes_of(records));
    std::string logged = send(3, kBatch);
    EXPECT_EQ(count_of(logged, "cloudpush: ERR: Lua: get func failed.\n"), 3u) << logged;
    EXPECT_EQ(count_of(logged, "Child process END\n"), 1u);
    EXPECT_FALSE(exists(kBatch));
}

TEST_F(UploadEvents, AnUploadFunctionThatLoopsCostsTheBatchOneLimit)
{
    put(root, kModule, "return { new_cloudpush_func = function() while true do end end }\n");
    const upload_record laptop = record_of("aa:bb:cc:dd:ee:01", "laptop", "192.168.1.2", 0, 0);
    put(root, kBatch, bytes_of(std::vector<upload_record>(3, laptop)));
    set_run_limit_ms(1000);
    std::string logged = send(3, kBatch);
    set_run_limit_ms(0);
    // Stopped once, the rest of the batch not waited for; every record logged as failed.
    EXPECT_EQ(count_of(logged, "did not finish within 1000 ms: stopped\n"), 1u) << logged;
    EXPECT_EQ(count_of(logged, "cloudpush: ERR: Lua: call failed. 2\n"), 3u) << logged;
    EXPECT_EQ(count_of(logged, "Child process END\n"), 1u);
    EXPECT_FALSE(exists(kBatch));
    // The next event is handled as usual.
    put(root, kModule, kUploader);
    put(root, kBatch, bytes_of({laptop}));
    send(1, kBatch);
    EXPECT_NE(got().find("\"name\": \"laptop\""), std::string::npos);
}

// The file really holds one record more than the maximum of 512, so the refusal of 513 comes from
// the count and not from a short read.
TEST_F(UploadEvents, RecordCountsOutsideTheBufferAreRefused)
{
    std::vector<upload_record> records(kUploadRecordMax + 1,
                                       record_of("aa:bb:cc:dd:ee:01", "x", "192.168.1.2", 0, 0));
    put(root, kBatch, bytes_of(records));
    // The last value is the smallest int, written as a subtraction because 2147483648 is no int
    // literal that could be negated.
    for (int num : {kUploadRecordMax + 1, -1, -2147483647 - 1}) {
        std::string logged = send(num, kBatch);
        EXPECT_EQ(count_of(logged, "cloudpush: ERR: upload_num " + std::to_string(num) +
                                       " out of range 0..512, event dropped\n"),
                  1u)
            << logged;
        EXPECT_EQ(count_of(logged, "Create child process"), 0u);
        EXPECT_TRUE(exists(kBatch));
    }
    EXPECT_EQ(got(), "");
}

// Refusals come at two stages. A name without the batch form is dropped before the fork; a
// well-formed name gets a child, which then rejects the file by what it is. In neither case is the
// file removed, unlike a batch that turns out too short.
TEST_F(UploadEvents, NamesOutsideTheBatchFilesAreRefusedAndLeftAlone)
{
    put(root, "/etc/passwd", "root:x:0:0\n");
    put(root, "/etc/x", "keep\n");
    // A known pattern, so that reading it back at the end shows the link was not followed for
    // writing.
    put(root, "/etc/target", std::string(69, 'A'));
    ASSERT_EQ(symlink(root.path("/etc/target").c_str(), root.path("/tmp/1_upload_message").c_str()),
              0);
    ASSERT_EQ(mkdir(root.path("/tmp/2_upload_message").c_str(), 0755), 0);
    // Nobody writes to this FIFO, and a plain blocking open for reading would wait for a writer,
    // so the case also shows that the refusal comes without hanging.
    ASSERT_EQ(mkfifo(root.path("/tmp/3_upload_message").c_str(), 0600), 0);
    // A regular file in form and type; what sets it apart is its second name, /etc/x, which makes
    // the link count 2.
    ASSERT_EQ(link(root.path("/etc/x").c_str(), root.path("/tmp/5_upload_message").c_str()), 0);
    // Besides foreign paths, the name form excludes a relative path, a missing number, a trailing
    // slash and a number of 21 digits. "/tmp/../tmp/1_upload_message" is refused although it leads
    // back into /tmp, so the text is judged and not the place it resolves to.
    struct Case {
        const char *name;
        const char *log; // the refusal, after "cloudpush: ERR: "
        bool forks;      // the name has the batch form; only the file itself is wrong
    } cases[] = {
        {"/etc/passwd", "refused upload file /etc/passwd: not a batch file\n", false},
        {"/tmp/../etc/x", "refused upload file /tmp/../etc/x: not a batch file\n", false},
        {"/tmp/../tmp/1_upload_message", "not a batch file\n", false},
        {"tmp/4_upload_message", "not a batch file\n", false},
        {"/tmp/_upload_message", "not a batch file\n", false},
        {"/tmp/1_upload_message/", "not a batch file\n", false},
        {"/tmp/123456789012345678901_upload_message", "not a batch file\n", false},
        {"/tmp/1_upload_message", "refused upload file /tmp/1_upload_message: a symbolic link\n",
         true},
        {"/tmp/2_upload_message", "refused upload file /tmp/2_upload_message: not a regular file\n",
         true},
        {"/tmp/3_upload_message", "refused upload file /tmp/3_upload_message: not a regular file\n",
         true},
        {"/tmp/5_upload_message",
         "refused upload file /tmp/5_upload_message: not a file of this system's own\n", true},
    };
    for (const Case &c : cases) {
        std::string logged = send(1, c.name);
        // One error exactly, so a refusal is not followed by a second complaint about opening or
        // reading.
        EXPECT_EQ(count_of(logged, "cloudpush: ERR: "), 1u) << c.name << logged;
        EXPECT_NE(logged.find(c.log), std::string::npos) << c.name << logged;
        EXPECT_EQ(count_of(logged, "Create child process\n"), c.forks ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(read_file(root.path("/etc/passwd")), "root:x:0:0\n");
    EXPECT_EQ(read_file(root.path("/etc/x")), "keep\n");
    EXPECT_EQ(read_file(root.path("/etc/target")), std::string(69, 'A'));
    for (const char *left : {"/tmp/1_upload_message", "/tmp/2_upload_message",
                             "/tmp/3_upload_message", "/tmp/5_upload_message"})
        EXPECT_TRUE(exists(left)) << left;
    EXPECT_EQ(got(), "");

    // A refused name that is long and holds line ends goes into the log cut short.
    std::string logged = send(1, "/etc/" + std::string(4000, 'a'));
    // The name alone has 4,005 characters, and the bound covers everything logged for the event.
    EXPECT_LT(logged.size(), 400u);
}

// Fields read from a file need not end in a zero byte, so reading has to stop at the field's
// width: 18 for mac, 32 for hostname, 16 for ip. Flags outside 0 and 1 count as set, so 7 gives
// GUEST and 200 gives associate.
TEST_F(UploadEvents, GarbageAndBrimFullFieldsAreReadWithinTheirWidth)
{
    upload_record full = record_of("", "", "", 7, -3);
    // Overwrites the terminators that record_of left behind.
    memset(full.hostname, 'h', sizeof full.hostname);
    memset(full.mac, 'm', sizeof full.mac);
    memset(full.ip, 'i', sizeof full.ip);
    full.is_connect = 200;
    upload_record garbage;
    // A fixed formula instead of random bytes keeps a failure repeatable; the first bytes are 101,
    // 138 and 175.
    for (size_t i = 0; i < sizeof garbage; ++i)
        reinterpret_cast<unsigned char *>(&garbage)[i] = static_cast<unsigned char>(i * 37 + 101);
    put(root, kBatch, bytes_of({full, garbage}));
    std::string logged = send(2, kBatch);
    std::string text = got();
    // Only the first line is compared in full. Of the garbage record the test demands no more than
    // that it makes one line.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "{ \"mac\": \"" + std::string(18, 'm') + "\", \"name\": \"" + std::string(32, 'h') +
                  "\", \"ip\": \"" + std::string(16, 'i') +
                  "\", \"guest\": \"GUEST\", \"network_type\": -3, \"action\": \"associate\" }\n");
    EXPECT_EQ(count_of(text, "\n"), 2u) << text;
    EXPECT_NE(logged.find("hostname  : " + std::string(32, 'h') + "\n"), std::string::npos);
    EXPECT_FALSE(exists(kBatch));
}

} // namespace
