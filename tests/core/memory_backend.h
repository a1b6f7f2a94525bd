// MemoryBackend: a Connection that keeps a whole remote drive in memory, for the drive-core tests (working
// copy, pulls, the operation queue). Files and folders live in one map from path to entry; ids are made up
// ("m1", "m2"...). A test can make any remote call fail (with a result code, a delivered count, a number of
// times), slow it down or hold it at a gate, count the calls, and change the remote tree behind the drive's
// back. It plays the service rules of Features as strictly as a real service (follow_rules): names without
// regard to case, a rename onto a taken name replacing, refused or making a second entry of that name, a
// folder's deletion taking its content or refused while it holds entries; with preserves_mtime 0 an upload is
// stamped with the time it arrives. By default it is case-sensitive, a rename replaces and a deletion takes
// the folder's content. Thread-safe: every call may come from any thread; no call sleeps or waits while
// holding the lock.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connections/connection.h"

namespace orvo::test {

class MemoryBackend : public Connection {
  public:
    // upload_reply: an upload's answer on its way back, once the file is stored (a gate there holds a
    // finished upload; a fault there loses the answer).
    enum class Op { listdir, download, mkdir, upload, rename, remove, quota, upload_reply };
    static constexpr int32_t kRealCount = INT32_MIN;

    // How the next calls of one operation misbehave.
    struct Fault {
        int32_t code = ConnectionResult::FAILED;  // result code returned (SUCCESS: only delivered is wrong)
        // download: the count reported (kRealCount: the real one); upload with code SUCCESS: the bytes
        // stored (and reported), fewer than sent
        int32_t delivered = 0;
        int times = 1;  // how many calls it hits; -1 for every call
        int after = 0;  // calls let through before it starts to hit
    };

    // by_id: the backend addresses entries by id (uses_ids), like the cloud drives (a replacing upload of an
    // id the service no longer has is answered "not found"); else by path.
    explicit MemoryBackend(bool by_id = true);

    // ---- the remote tree (paths begin with '/'; the root is "" or "/")
    void put_file(const std::string& path, const std::string& content, int32_t mtime = 1'600'000'000);
    void put_folder(const std::string& path, int32_t mtime = 1'600'000'000);
    // Changes a file behind the drive's back: new content and a new mtime (a new version).
    void change_file(const std::string& path, const std::string& content);
    // The same, keeping size and time: only the version tag the listing gives tells it.
    void retag_file(const std::string& path, const std::string& content);
    void erase(const std::string& path);
    bool exists(const std::string& path) const;
    std::string content(const std::string& path) const;  // "" when absent
    std::string id_of(const std::string& path) const;    // "" when absent
    std::vector<std::string> paths() const;  // every path, sorted (a second entry of a name: "\1" id)
    // Entries in path's folder named like path (more than one when a rename made a second of that name).
    int count_named(const std::string& path) const;

    // ---- faults and timing
    void fail(Op op, Fault fault);
    void clear_faults();
    // Every call of op sleeps this long first (outside any lock).
    void set_delay(Op op, int ms);
    // While closed, calls of op wait at the gate (outside any lock) until open_gate.
    void close_gate(Op op);
    void open_gate(Op op);
    // Lets the next n calls of a closed gate through; the gate stays closed for the calls after them.
    void pass_gate(Op op, int n);
    // Calls of op waiting at its gate right now.
    int waiting_at_gate(Op op) const;
    int calls(Op op) const;
    // (offset, length) of every download call, in order.
    std::vector<std::pair<uint64_t, uint64_t>> download_log() const;
    void reset_counts();

    std::atomic<int64_t> cache_filesize{100'000'000};
    std::atomic<int64_t> cache_size{100'000'000};
    // > 0: download_to streams a range to its sink in chunks of this many bytes, each one a download call
    // (logged, gated and faulted as one); 0: download_to is not supported.
    std::atomic<int64_t> stream_chunk{0};
    // > 0: listdir_pages hands a folder over in pages of this many entries, each one a listdir call (counted,
    // gated and faulted as one) that lists the entries after the last one handed as the tree is then;
    // 0: the whole folder in one call.
    std::atomic<int64_t> listing_page{0};
    std::atomic<bool> renames_allowed{true};
    std::atomic<int64_t> max_dir_entries_for_rename{-1};  // -1: any folder can be renamed
    // false: a rename onto a folder that still holds entries is a conflict, as on most servers.
    std::atomic<bool> renames_replace_full_folders{true};
    // Whether a listing names each entry's id. A service addressed by path may list none (SFTP, S3): the
    // drive then knows an entry it listed by its path alone.
    std::atomic<bool> lists_ids{true};
    // true: removing a folder removes everything in it (WebDAV, the cloud drives); false: a folder that still
    // holds entries is refused with a conflict and stays (SFTP, FTP).
    std::atomic<bool> recursive_folder_remove{true};
    void set_quota(std::pair<int64_t, int64_t> q);  // (available, total) that quota() answers
    // Declares the rules in features() and plays them (recursive_folder_remove follows the rule).
    void follow_rules(const ServiceRules& rules);
    // Declares conditional changes and plays them: every version of a file gets a tag of its own, and a
    // replacement or deletion based on another tag than the file's is answered CHANGED_ON_SERVER.
    void play_conditional_changes();
    std::string etag_of(const std::string& path) const;  // "" when absent or untagged

    // ---- Connection
    void ensure_authorization() override { authorized = 1; }
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                   const ListingSink& sink) override;
    ConnectionResult download(std::string path, std::string id, char* buf, uint64_t offset, uint64_t length,
                              uint64_t filesize, int32_t* delivered) override;
    ConnectionResult download_to(const std::string& path, const std::string& id, uint64_t offset,
                                 uint64_t length, uint64_t filesize, const DownloadSink& sink,
                                 int64_t* delivered) override;
    void close(std::string path) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;
    std::pair<int64_t, int64_t> quota() override;
    std::string root_id() override { return "root"; }
    bool can_rename_dir(uint64_t entries) override;
    bool can_rename() override { return renames_allowed.load(); }
    int64_t max_cache_filesize() override { return cache_filesize.load(); }
    int64_t max_cache_size() override { return cache_size.load(); }
    int closes(const std::string& path) const;

  protected:
    void pause_ms(int32_t) override {}  // pacing never waits in tests

  private:
    struct Entry {
        RepoObject meta;
        std::string content;
    };
    struct Gate {
        bool closed = false;
        int waiting = 0;
        int passes = 0;  // calls still let through while closed
    };

    static std::string key(const std::string& path);
    // The entry at path: its exact name, or on a case-insensitive service any spelling (mutex_ held).
    std::map<std::string, Entry>::iterator find_path(const std::string& path);
    // Moves the entry at from, and everything below it, to the key to (mutex_ held).
    void move_tree(const std::string& from, const std::string& to);
    void put_entry(const std::string& path, bool isdir, const std::string& content, int32_t mtime);
    std::string new_id();  // mutex_ held
    // A new version of the file: a new tag when conditional changes are played (mutex_ held).
    void new_version(Entry& e);
    // CHANGED_ON_SERVER when the file base describes is there in another version, else SUCCESS.
    ConnectionResult check_version(const std::string& path, const RepoObject& base);
    // Stores an upload's content at its path (or over the entry of its id) and answers with the entry.
    ConnectionResult store_upload(const std::string& path, const std::string& id, std::string content,
                                  int64_t mtime);
    std::map<std::string, Entry>::iterator find(const std::string& path,
                                                const std::string& id);  // mutex_ held
    // Counts the call, waits for its delay and gate, and returns the fault that hits it (code SUCCESS: none).
    Fault enter(Op op);

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable gate_cv_;
    std::map<std::string, Entry> entries_;  // key: path without the root's "/" prefix issue ("" is the root)
    std::map<Op, Fault> faults_;
    std::map<Op, int> delays_;
    std::map<Op, Gate> gates_;
    std::map<Op, int> calls_;
    std::map<std::string, int> closes_;
    std::vector<std::pair<uint64_t, uint64_t>> download_log_;
    int64_t next_id_ = 1;
    std::pair<int64_t, int64_t> quota_answer_{-1, -1};
    bool conditional_ = false;
};

}  // namespace orvo::test
