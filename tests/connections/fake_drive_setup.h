// The setup of a backend for a test against a fake service: its settings, no proxy question, short
// time-outs and pauses, and its own setup run.
#pragma once

#include <chrono>
#include <utility>

#include "connections/http/http_connection.h"

namespace orvo::test {

inline void settle_for_test(HTTPConnection& conn, Settings settings) {
    conn.set_settings(std::move(settings));
    conn.proxy_asked = 1;
    conn.connect_timeout = std::chrono::seconds(5);
    conn.low_speed_time = std::chrono::seconds(30);  // a loaded machine; no test here waits on a stall
    conn.auth_retry_step = std::chrono::milliseconds(10);
    conn.first_auth_pause = std::chrono::milliseconds(0);
    conn.finish_setup();
}

}  // namespace orvo::test
