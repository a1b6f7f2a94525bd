// The handle table and the events of the Windows stand-ins (see handles.h).
#include "platform/handles.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace orvo::win {

namespace {

// Maps integer handles to shared objects and implements events that threads can set, reset and
// wait for. Event calls turn a handle into a shared_ptr under the table's mutex, let that go, and
// only then take the event mutex, so the two are never nested. Every wait sleeps on one condition
// variable and re-examines its own events after a wake-up. Names hold weak references: a named
// event lives while a handle or a running call still owns it.
class Event : public KernelObject {
  public:
    Event(bool manual, bool set) : manual_reset(manual), signalled(set) {}
    const bool manual_reset;
    bool signalled;  // guarded by event_mutex
};

struct HandleTable {
    std::mutex mutex;  // guards next and objects
    Handle next = 0x100;
    std::unordered_map<Handle, std::shared_ptr<KernelObject>> objects;
};

// The tables live as long as the process: driver threads may still signal an event while it exits.
HandleTable& table() {
    static HandleTable* t = new HandleTable;  // NOLINT(cppcoreguidelines-owning-memory): never destroyed
    return *t;
}

struct EventState {
    std::mutex mutex;  // guards every Event::signalled and names
    std::condition_variable changed;
    std::map<std::u16string, std::weak_ptr<Event>> names;
};

EventState& events() {
    static EventState* e = new EventState;  // NOLINT(cppcoreguidelines-owning-memory): never destroyed
    return *e;
}

}  // namespace

Handle add_handle(std::shared_ptr<KernelObject> object) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    Handle h = t.next;
    // Values run 0x100, 0x104, 0x108 and are not reused, so a stale handle fails the lookup
    // instead of reaching a newer object.
    t.next += 4;
    t.objects.emplace(h, std::move(object));
    return h;
}

std::shared_ptr<KernelObject> object_of(Handle h) {
    auto& t = table();
    {
        std::lock_guard lock(t.mutex);
        auto it = t.objects.find(h);
        // The copy keeps the object alive for the caller even if another thread closes the handle
        // meanwhile.
        if (it != t.objects.end()) return it->second;
    }
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
}

Handle duplicate_handle(Handle h) {
    auto obj = object_of(h);
    return obj ? add_handle(std::move(obj)) : kInvalidHandle;
}

bool close_handle(Handle h) {
    std::shared_ptr<KernelObject> obj;
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.objects.find(h);
        if (it == t.objects.end()) return fail(ERROR_INVALID_HANDLE);
        obj = std::move(it->second);
        t.objects.erase(it);
    }
    // Runs after the table's lock is released, so an override may use handles itself; obj keeps
    // the object alive until the call returns.
    obj->on_handle_closed();
    return true;
}

size_t open_handle_count() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.objects.size();
}

Handle create_event(bool manual_reset, bool initially_set, std::u16string_view name) {
    auto& e = events();
    std::shared_ptr<Event> ev;
    bool existed = false;
    {
        std::lock_guard lock(e.mutex);
        if (!name.empty()) {
            auto it = e.names.find(std::u16string(name));
            // lock() yields null once the last owner has gone; the name then counts as unused and
            // is given a new event below.
            if (it != e.names.end()) ev = it->second.lock();
        }
        if (ev) {
            // An existing event keeps its own reset mode and state; both arguments are ignored.
            existed = true;
        } else {
            ev = std::make_shared<Event>(manual_reset, initially_set);
            if (!name.empty()) e.names[std::u16string(name)] = ev;
        }
    }
    Handle h = add_handle(ev);
    set_last_error(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

Handle open_event(std::u16string_view name) {
    auto& e = events();
    std::shared_ptr<Event> ev;
    {
        std::lock_guard lock(e.mutex);
        auto it = e.names.find(std::u16string(name));
        if (it != e.names.end()) ev = it->second.lock();
    }
    if (!ev) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return kInvalidHandle;
    }
    return add_handle(ev);
}

bool set_event(Handle h) {
    auto ev = object_as<Event>(h);
    if (!ev) return false;
    auto& e = events();
    {
        std::lock_guard lock(e.mutex);
        ev->signalled = true;
    }
    // Wakes all waiters since they share the variable: waking just one might pick a thread waiting
    // for a different event.
    e.changed.notify_all();
    return true;
}

bool reset_event(Handle h) {
    auto ev = object_as<Event>(h);
    if (!ev) return false;
    std::lock_guard lock(events().mutex);
    ev->signalled = false;
    return true;
}

uint32_t wait_for_single(Handle h, uint32_t timeout_ms) { return wait_for_any({&h, 1}, timeout_ms); }

uint32_t wait_for_any(std::span<const Handle> handles, uint32_t timeout_ms) {
    std::vector<std::shared_ptr<Event>> evs;
    for (Handle h : handles) {
        auto ev = object_as<Event>(h);
        if (!ev) return WAIT_FAILED;
        evs.push_back(std::move(ev));
    }
    auto& e = events();
    std::unique_lock lock(e.mutex);
    auto ready = [&]() -> int {
        for (size_t i = 0; i < evs.size(); ++i)
            if (evs[i]->signalled) return static_cast<int>(i);
        return -1;
    };
    // A fixed deadline, so that wake-ups for other events do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int index;
    while ((index = ready()) < 0) {
        if (timeout_ms == INFINITE) {
            e.changed.wait(lock);
        } else if (e.changed.wait_until(lock, deadline) == std::cv_status::timeout && (index = ready()) < 0) {
            return WAIT_TIMEOUT;
        } else if (index >= 0) {
            break;
        }
    }
    // Only the reported event is consumed. With two handles and just the second set, index is 1
    // and the result WAIT_OBJECT_0 + 1; if both are set, the first wins and the second stays set.
    if (!evs[index]->manual_reset) evs[index]->signalled = false;
    return WAIT_OBJECT_0 + static_cast<uint32_t>(index);
}

}  // namespace orvo::win
