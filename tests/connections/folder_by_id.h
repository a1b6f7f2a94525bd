// FolderById: an id-addressed backend (Google Drive, Box, ...) seen from one of its folders with paths, for
// path-addressed callers such as the conformance suite: "/a/b" is found by listing from that folder, as the
// core's tables would hold the ids; what was made through the adapter is remembered, so a thousand uploads
// need no listing each.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/helpers.h"
#include "connections/conformance_suite.h"

namespace orvo::test {

// Turns paths into the inner backend's ids by climbing to the top folder, whose id is given, and
// listing down from there. entry_of() and id_of() call each other for this, one level per step,
// and at() puts the path under the top folder for the inner call. Records of successful creations
// and uploads go into known_ and answer later lookups; renames and removals drop them. The
// separate id arguments of callers are ignored. The mutex covers the map, not the calls to the
// inner backend.
class FolderById : public Connection {
  public:
    FolderById(std::unique_ptr<Connection> inner, std::string name, std::string id)
        : inner_(std::move(inner)), top_("/" + std::move(name)), top_id_(std::move(id)) {
        set_features(inner_->features());  // the service's rules are the inner backend's
        be_patient(*inner_);
    }
    void ensure_authorization() override { inner_->ensure_authorization(); }
    ConnectionResult listdir(std::string path, std::string, std::vector<RepoObject>& out) override {
        auto id = id_of(path);
        if (!id) return ConnectionResult(ConnectionResult::NOT_FOUND);
        return inner_->listdir(at(path), *id, out);
    }
    ConnectionResult download(std::string path, std::string, char* buf, uint64_t offset, uint64_t length,
                              uint64_t filesize, int32_t* delivered) override {
        auto item = entry_of(path);
        if (!item) return ConnectionResult(ConnectionResult::NOT_FOUND);
        return inner_->download(at(path), item->id, buf, offset, length, filesize, delivered);
    }
    void close(std::string path) override { inner_->close(at(path)); }
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override {
        auto parent_id = id_of(parent);
        if (!parent_id) return ConnectionResult(ConnectionResult::NOT_FOUND);
        // A parent of "/" counts as empty here, so "a" in it becomes "/a" and not "//a", the form
        // under which known_ is searched.
        const std::string path = (parent == "/" ? "" : parent) + "/" + name;
        // A folder already there is answered with its record and a file with CONFLICT; the inner
        // backend is asked to create only when no entry was found.
        if (auto existing = entry_of(path))
            return existing->isdir ? ConnectionResult(*existing)
                                   : ConnectionResult(ConnectionResult::CONFLICT);
        return remember(path, inner_->mkdir(name, *parent_id, mtime));
    }
    ConnectionResult upload(std::string path, std::string, std::string, std::shared_ptr<CacheFD> fd,
                            std::atomic<bool>* cancel) override {
        auto parent_id = id_of(dirname(path));
        if (!parent_id) return ConnectionResult(ConnectionResult::NOT_FOUND);
        // The core hands a cache file with its modification time; the suite's content has none.
        if (fd->get_mtime() == 0) fd->set_mtime(now_seconds());
        // Only the map is asked for an earlier record: a path it does not hold is uploaded with an
        // empty id, without listing its folder to look for one.
        std::optional<RepoObject> existing;
        {
            std::lock_guard lock(mutex_);
            if (auto it = known_.find(path); it != known_.end()) existing = it->second;
        }
        return remember(path, inner_->upload(at(path), existing ? existing->id : "", *parent_id, fd, cancel));
    }
    ConnectionResult rename(std::string from, std::string, std::string, std::string to, std::string,
                            bool isdir) override {
        // All three lookups come before the forgetting below, which would drop the very records
        // that can answer them.
        auto item = entry_of(from);
        auto from_parent = id_of(dirname(from));
        auto to_parent = id_of(dirname(to));
        if (!item || !from_parent || !to_parent) return ConnectionResult(ConnectionResult::NOT_FOUND);
        // Both paths are forgotten before the inner call, whatever its result: records below the
        // old path would name places that moved, and those of the target may describe what is
        // replaced. After a failure the next lookup lists again.
        forget(from);
        forget(to);
        return inner_->rename(at(from), item->id, *from_parent, at(to), *to_parent, isdir);
    }
    ConnectionResult remove(std::string path, std::string, bool isdir) override {
        auto item = entry_of(path);
        if (!item) return ConnectionResult(ConnectionResult::NOT_FOUND);
        forget(path);
        return inner_->remove(at(path), item->id, isdir);
    }
    // The version the suite hands in is the one it listed (the inner backend's id and tag).
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base, const std::string&,
                                      std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override {
        auto parent_id = id_of(dirname(path));
        if (!parent_id) return ConnectionResult(ConnectionResult::NOT_FOUND);
        if (fd->get_mtime() == 0) fd->set_mtime(now_seconds());
        return remember(path, inner_->upload_replacing(at(path), base, *parent_id, fd, cancel));
    }
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override {
        ConnectionResult r = inner_->remove_unchanged(at(path), base);
        if (r.ok()) forget(path);
        return r;
    }
    std::pair<int64_t, int64_t> quota() override { return inner_->quota(); }
    std::string root_id() override { return top_id_; }

  private:
    // With top_ "/docs", "/a" becomes "/docs/a", while "" and "/" both become "/docs" without a
    // slash at the end.
    std::string at(const std::string& path) const { return path.empty() || path == "/" ? top_ : top_ + path; }
    // The records of what was made through this adapter, so the suite's thousand uploads need no listing.
    ConnectionResult remember(const std::string& path, ConnectionResult r) {
        if (r.ok()) {
            std::lock_guard lock(mutex_);
            known_[path] = r.object;
        }
        return r;
    }
    void forget(const std::string& path) {
        std::lock_guard lock(mutex_);
        // The added slash limits the prefix to what lies below: forgetting "/a" drops "/a" and
        // "/a/x" but keeps "/ab".
        for (auto it = known_.begin(); it != known_.end();)
            it = it->first == path || starts_with(it->first, path + "/") ? known_.erase(it) : std::next(it);
    }
    std::optional<RepoObject> entry_of(const std::string& path) {
        if (path.empty() || path == "/") return std::nullopt;
        {
            // The lock ends before the recursion below, which locks mutex_ again; held across it,
            // this std::mutex would be locked twice by one thread.
            std::lock_guard lock(mutex_);
            if (auto it = known_.find(path); it != known_.end()) return it->second;
        }
        // With nothing known, "/a/b" asks for the id of "/a", which lists the top folder, then
        // lists "/a" to find "b". What a listing finds is not put into known_, so the next lookup
        // lists again.
        auto parent = id_of(dirname(path));
        if (!parent) return std::nullopt;
        std::vector<RepoObject> entries;
        if (!inner_->listdir(at(dirname(path) == "/" ? "" : dirname(path)), *parent, entries).ok())
            return std::nullopt;
        const RepoObject* e = find_entry(entries, basename(path));
        return e ? std::optional<RepoObject>(*e) : std::nullopt;
    }
    std::optional<std::string> id_of(const std::string& path) {
        if (path.empty() || path == "/") return top_id_;
        auto e = entry_of(path);
        // A file has no id as a folder, so a path below one is not found.
        if (!e || !e->isdir) return std::nullopt;
        return e->id;
    }
    std::unique_ptr<Connection> inner_;
    std::string top_, top_id_;
    std::mutex mutex_;  // guards known_
    std::map<std::string, RepoObject> known_;
};

}  // namespace orvo::test
