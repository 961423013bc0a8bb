// The daemon's "lanroster" object published by the test process behind a real broker and called
// from a second connection of the same process, so a test can look at the daemon's state (and
// steer its clock) between calls.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "api/object.h"
#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "harness.h"
#include "loop/loop.h"

namespace lrtest
{

class object_in_process
{
  public:
    // Connects both ends to the broker at socket and publishes the object; false on failure.
    bool start(const std::string &socket)
    {
        if (loop_init() != 0)
            return false;
        looping_ = true;
        server_.reset(bus_connect(socket.c_str()));
        caller_.reset(bus_connect(socket.c_str()));
        if (!server_ || !caller_)
            return false;
        bus_add_loop(server_.get());
        bus_add_loop(caller_.get());
        return lanroster_object_publish(server_.get()) == BUS_STATUS_OK &&
               bus_lookup_id(caller_.get(), "lanroster", &object_id_) == BUS_STATUS_OK;
    }
    ~object_in_process()
    {
        caller_.reset();
        server_.reset();
        if (looping_)
            loop_done();
    }

    struct answer {
        bool done = false;
        int status = 0;
        std::string reply; // the JSON of every reply message, one after the other
        std::string logged;
    };
    // Calls method with the JSON body and serves both ends until the call completes; what the
    // daemon's code logged meanwhile (both streams) comes with the answer.
    answer call(const char *method, const std::string &json)
    {
        scoped_blob_buf body;
        EXPECT_TRUE(blobmsg_add_json_from_string(&body.buf, json.c_str())) << json;
        answer a;
        bus_request req;
        req.priv = &a;
        req.data_cb = [](bus_request *r, int, const blob_attr *msg) {
            auto text = blobmsg_format_json(msg, true);
            static_cast<answer *>(r->priv)->reply += text ? *text : "?";
        };
        req.complete_cb = [](bus_request *r, int status) {
            auto *out = static_cast<answer *>(r->priv);
            out->status = status;
            out->done = true;
        };
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        if (bus_invoke_async(caller_.get(), object_id_, method, blob_head(&body.buf), &req,
                             20000) == 0)
            for (int round = 0; !a.done && round < 2000; ++round)
                loop_run_once(10);
        a.logged = testing::internal::GetCapturedStdout();
        a.logged += testing::internal::GetCapturedStderr();
        if (!a.done)
            bus_abort_request(caller_.get(), &req);
        return a;
    }

  private:
    bus_ctx_ptr server_, caller_;
    uint32_t object_id_ = 0;
    bool looping_ = false;
};

} // namespace lrtest
