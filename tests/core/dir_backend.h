// DirBackend: a test Connection whose remote drive lives in a directory, so it outlives the process that
// used it (a daemon killed with SIGKILL). Entries are addressed by id, like the cloud drives, and, like
// them, two files of one name can exist side by side: a second upload of a new file under a name that is
// there already makes a duplicate. Each entry is "<dir>/<id>.meta" (parent id, folder flag, name) and, for
// a file, "<dir>/<id>.data"; both are written to a temporary name and renamed. kill_after: the process ends
// itself with SIGKILL right after storing that many uploads, before the caller learns of the last one.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/helpers.h"
#include "connections/connection.h"

namespace orvo::test {

class DirBackend : public Connection {
  public:
    struct Entry {
        std::string id, parent, name;
        bool isdir = false;
    };

    explicit DirBackend(std::string dir, int kill_after = -1)
        : dir_(std::move(dir)), kill_after_(kill_after) {
        std::filesystem::create_directories(dir_);
        uses_ids = 1;
    }

    std::vector<Entry> entries() const {
        std::vector<Entry> out;
        for (const auto& f : std::filesystem::directory_iterator(dir_)) {
            if (f.path().extension() != ".meta") continue;
            std::ifstream in(f.path());
            Entry e;
            e.id = f.path().stem().string();
            std::string flag;
            std::getline(in, e.parent);
            std::getline(in, flag);
            std::getline(in, e.name);
            e.isdir = flag == "1";
            out.push_back(e);
        }
        return out;
    }
    std::string content(const std::string& id) const {
        std::ifstream in(dir_ + "/" + id + ".data", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int uploads() const { return uploads_.load(); }

    void ensure_authorization() override { authorized = 1; }
    std::string root_id() override { return "root"; }
    ConnectionResult listdir(std::string, std::string id, std::vector<RepoObject>& out) override {
        std::lock_guard lock(mutex_);
        if (id.empty()) id = "root";
        for (const auto& e : entries())
            if (e.parent == id) out.push_back(record(e));
        return ConnectionResultSuccess();
    }
    ConnectionResult download(std::string, std::string id, char* buf, uint64_t offset, uint64_t length,
                              uint64_t, int32_t* delivered) override {
        std::string c = content(id);
        if (offset >= c.size()) {
            *delivered = 0;
            return ConnectionResultSuccess();
        }
        size_t n = std::min<size_t>(length, c.size() - offset);
        std::copy_n(c.data() + offset, n, buf);
        *delivered = static_cast<int32_t>(n);
        return ConnectionResultSuccess();
    }
    void close(std::string) override {}
    ConnectionResult mkdir(std::string name, std::string parent, int32_t) override {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries())
            if (e.parent == parent && e.name == name) return ConnectionResult::CONFLICT;
        Entry e{random_hex_string(12), parent, name, true};
        write_meta(e);
        return ConnectionResult(record(e));
    }
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override {
        std::string data(static_cast<size_t>(fd->get_size()), '\0');
        int64_t n = fd->pread(data.data(), data.size(), 0);
        if (n < 0) return ConnectionResult::FAILED;
        data.resize(static_cast<size_t>(n));
        if (cancel && cancel->load()) return ConnectionResult::CANCELLED;
        std::lock_guard lock(mutex_);
        Entry e;
        bool found = false;
        if (!id.empty() && !is_temp_upload_name(id))
            for (const auto& x : entries()) found |= x.id == id && ((e = x), true);
        if (!found)
            e = Entry{random_hex_string(12), parent_id.empty() ? "root" : parent_id, basename(path), false};
        write_file(dir_ + "/" + e.id + ".data", data);
        write_meta(e);
        if (++uploads_ == kill_after_) ::kill(::getpid(), SIGKILL);
        return ConnectionResult(record(e));
    }
    ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
        return unsupported();
    }
    ConnectionResult remove(std::string, std::string id, bool) override {
        std::lock_guard lock(mutex_);
        std::filesystem::remove(dir_ + "/" + id + ".meta");
        std::filesystem::remove(dir_ + "/" + id + ".data");
        return ConnectionResultSuccess();
    }
    std::pair<int64_t, int64_t> quota() override { return {-1, -1}; }

  protected:
    void pause_ms(int32_t) override {}

  private:
    RepoObject record(const Entry& e) const {
        RepoObject r;
        r.id = e.id;
        r.name = e.name;
        r.parent_id = e.parent;
        r.isdir = e.isdir;
        r.permissions = 0755;
        r.mtime = 1'600'000'000;
        r.size = e.isdir ? 0 : static_cast<int64_t>(content(e.id).size());
        return r;
    }
    static void write_file(const std::string& path, const std::string& data) {
        std::string tmp = path + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary);
            out << data;
        }
        std::filesystem::rename(tmp, path);
    }
    void write_meta(const Entry& e) {
        write_file(dir_ + "/" + e.id + ".meta",
                   e.parent + "\n" + (e.isdir ? "1" : "0") + "\n" + e.name + "\n");
    }

    std::string dir_;
    int kill_after_;
    std::atomic<int> uploads_{0};
    std::mutex mutex_;  // one change of the directory at a time
};

}  // namespace orvo::test
