// JSON error bodies as the error value, and the paged listing loop.
#include "connections/formats/rest_json.h"

#include <set>

#include "common/log.h"
#include "connections/formats/listing_bounds.h"

namespace orvo {

namespace {

// Line breaks become blanks so that the excerpt stays on one line of a message; a body under 200
// bytes is taken whole.
std::string body_excerpt(const std::string& body) {
    std::string text = body.substr(0, 200);
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

std::string json_error_message(const std::string& body) {
    // With exceptions turned off, a body that is not JSON parses to a discarded value; is_object()
    // is then false and the excerpt at the end is returned.
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object()) {
        // The "error" member goes before the top-level ones:
        // {"error":"denied","error_description":"expired"} gives "denied: expired". An error
        // object without a text "message" or "code" falls through to the members below.
        if (auto e = j.find("error"); e != j.end()) {
            if (e->is_string()) {
                std::string text = e->get<std::string>();
                if (auto d = j.find("error_description"); d != j.end() && d->is_string())
                    text += ": " + d->get<std::string>();
                return text;
            }
            if (e->is_object()) {
                if (auto m = e->find("message"); m != e->end() && m->is_string())
                    return m->get<std::string>();
                if (auto c = e->find("code"); c != e->end() && c->is_string()) return c->get<std::string>();
            }
        }
        for (const char* key : {"message", "error_description", "error_summary"})
            if (auto m = j.find(key); m != j.end() && m->is_string()) return m->get<std::string>();
        // A numeric code is passed over, here as inside "error": only strings are taken as a
        // message.
        if (auto c = j.find("code"); c != j.end() && c->is_string()) return c->get<std::string>();
    }
    return body_excerpt(body);
}

bool rate_limit_refusal(int status, const std::string& body) {
    if (status != 403) return false;
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return false;
    // The shape looked for is {"error":{"errors":[{"reason":"rateLimitExceeded"}]}}. Each level's
    // type is checked before it is entered, so a body of another shape gives false instead of
    // throwing.
    auto error = j.find("error");
    if (error == j.end() || !error->is_object()) return false;
    auto errors = error->find("errors");
    if (errors == error->end() || !errors->is_array()) return false;
    for (const auto& e : *errors) {
        if (!e.is_object()) continue;
        auto reason = e.find("reason");
        if (reason != e.end() && reason->is_string() &&
            (*reason == "userRateLimitExceeded" || *reason == "rateLimitExceeded"))
            return true;
    }
    return false;
}

ConnectionResult json_result(const HTTPConnectionResponse& response) {
    ConnectionResult r = response.result();
    // A reply's error body names the cause; a transfer with no reply (600) or one refused by a bound of its
    // own (0) has its cause in the response already.
    if (!r.ok() && response.code != 600 && response.code != 0) r.message = json_error_message(response.body);
    // Only the code changes here; the message found above stays. In list_json_pages this runs
    // inside the paced call, so the pacer sees the refusal as a rate limit and not as a plain 403.
    if (rate_limit_refusal(response.code, response.body)) r.code = ConnectionResult::RATE_LIMITED;
    return r;
}

ConnectionResult list_json_pages(HTTPConnection& conn, const PageRequest& request, const PageReader& read,
                                 std::vector<RepoObject>& out, int authorize,
                                 const Connection::ListingSink* sink) {
    std::string cursor;
    std::set<std::string> seen;
    size_t start = out.size();  // entries out held before this listing (none once a page went to the sink)
    size_t handed = 0;          // entries given to the sink
    for (;;) {
        nlohmann::json page;
        // Only the request and the parse are inside the paced call. The cursor moves on after
        // success, so a retry asks for the same page, and read() runs outside, so a retry cannot
        // append a page's entries twice.
        ConnectionResult r = conn.pacer().call([&] {
            HTTPConnectionResponse response = conn._perform(request(cursor), authorize, 0);
            ConnectionResult result = json_result(response);
            if (!result.ok()) return result;
            page = nlohmann::json::parse(response.body, nullptr, false);
            if (page.is_discarded())
                return ConnectionResult(ConnectionResult::FAILED,
                                        "listing page is not JSON: " + body_excerpt(response.body));
            return result;
        });
        if (!r.ok()) return r;
        std::string next;
        try {
            next = read(page, out);
        } catch (const std::exception& e) {
            return ConnectionResult(ConnectionResult::FAILED,
                                    std::string("unexpected listing page: ") + e.what());
        }
        // With 2 entries in out beforehand, a first page of 1000 counts 0 + 1002 - 2 = 1000; once
        // that is handed over, a second of 500 counts 1000 + 500 - 0 = 1500. The check stands
        // before the return below, so the last page is counted too.
        if (auto over = listing_entries(handed + out.size() - start)) return *over;
        if (next.empty()) return ConnectionResultSuccess();
        // The first page's empty cursor never enters the set, since an empty next has already
        // ended the loop.
        if (!seen.insert(next).second)
            return ConnectionResult(ConnectionResult::FAILED, "listing cursor repeats: " + next);
        cursor = std::move(next);
        if (sink) {
            page = nlohmann::json();  // the parsed page is not kept while the sink stores its entries
            // Counted before the call, because the sink gets the vector itself and may move
            // entries out of it. Entries the caller had in out go along with the first page but
            // are not counted.
            handed += out.size() - start;
            if (!(*sink)(out)) return ConnectionResult(ConnectionResult::CANCELLED);
            out.clear();
            start = 0;
        }
    }
}

ConnectionResult list_then_hand_rest(
    const Connection::ListingSink& sink,
    const std::function<ConnectionResult(std::vector<RepoObject>& rest)>& list) {
    std::vector<RepoObject> rest;
    ConnectionResult r = list(rest);
    // The sink is called for an empty rest too, so it hears of an empty folder. After a failure
    // rest is dropped, though earlier pages may already have reached the sink.
    if (r.ok() && !sink(rest)) return ConnectionResult(ConnectionResult::CANCELLED);
    return r;
}

}  // namespace orvo
