// GDriveConnection: the backend of drives of type "gdrive". Presents one Google Drive account (Drive REST API
// v3 at www.googleapis.com, OAuth bearer tokens) as one folder tree addressed by ids: the account's files,
// the virtual folders "Shared with Me" ("sharedWithMe") and "Shared Drives" ("teamDrives"), and, while the
// desktop UI is attached, the read-only revisions tree ".corvimount" ("corvimount"), where every file is a
// folder ("!!!" + file id) holding one file per revision (id "<file id>|<revision id>"). Google-apps
// documents, which have no content of their own, are ".url" shortcut files whose text is kept in the
// record. Drive allows several items of one name in a folder: a listing shows each of them (the others with
// their id added to the name), a new folder takes the place of a folder of its name that exists, and a new
// file uploaded over a name in use replaces that file's content. An item whose name cannot be a file name
// here ("a/b") is left out of its folder's listing; the rest of the folder is listed.
//
// Error contract: results carry the code of the HTTP status (403 forbidden, 404 not found, 409/412
// conflict, 429 rate limited, 5xx server error, 600 transport failure); a 403 whose reason is a rate limit is
// "rate limited", and every request but an upload's is retried through the pacer as its policy says. Every
// paged listing (folders, shared drives, revisions) follows its page tokens and fails as a whole when a page
// fails or holds an element that is not well formed (no string "name"/"id", a size that is not a decimal
// number): nothing of it is handed out then (a listing by pages has handed out the pages before). An item
// whose name cannot be a file name here ("a/b", "..", a NUL) is no such element: it is left out, as above. A
// failed upload marks the file's CacheFD as failed so a writer still streaming into it stops. Nothing is
// made, written, renamed or deleted in a virtual folder (forbidden, no request). ".url"/".webloc" is taken
// off a new name only for a Google-apps document. A full account reports 0 bytes free; a quota that cannot be
// read is unknown (-1, -1).
//
// Threads: operations may run on several threads at once; root_lock_ serialises the one-time root-id
// resolution, drives_mutex_ guards the shared-drive names seen last.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connections/http/http_connection.h"

namespace orvo {

class GDriveConnection : public HTTPConnection {
  public:
    static constexpr const char* kApi = "https://www.googleapis.com";
    static constexpr const char* kFolderType = "application/vnd.google-apps.folder";
    static constexpr const char* kBoundary = "fmRlpklxZqTrbfyYlp7oBRRfqkPvyiy3Vckd";
    static constexpr const char* kSharedDrives = "/Shared Drives";
    // The total of an account without a limit.
    static constexpr int64_t kUnlimited = 100'000'000'000'000;

    GDriveConnection();

    void finish_setup() override;
    std::string root_id() override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    // By the query for the name: a folder of thousands is not listed for one name.
    ConnectionResult list_named(const std::string& path, const std::string& id, const std::string& name,
                                std::vector<RepoObject>& out) override;
    // The folder's entries a page at a time as Drive answers (gdrive_listing.cpp), named as listdir names
    // them: an entry goes to sink once no item still to come can share its name. Drive is asked for the
    // listing in name order, so that items of one name come together; where its order is not kept (Drive
    // ignores it in very large accounts) a name that comes again after it was handed over is listed again
    // on its own at the end, every item of it, under the names the whole listing gives.
    ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                   const ListingSink& sink) override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    // Both go only while the file's head revision is the one the drive listed (its tag).
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;
    // SUCCESS while the file's head revision is base's tag, else NOT_FOUND (gone or trashed),
    // CHANGED_ON_SERVER, or the look's failure.
    ConnectionResult check_revision(const std::string& path, const RepoObject& base);
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    std::pair<int64_t, int64_t> quota() override;

    // The change feed (gdrive_changes.cpp). The cursor of the feed's present end; "" when it cannot be had.
    std::string get_start_page_token();
    // One page of changes after *cursor ("latest": from now on; nothing before it is reported), in order: a
    // file changed gives its record (deleted set while it is in the trash), a file gone for good a record
    // with its id and the deleted flag alone; changes of shared drives themselves and of items whose names
    // cannot be shown give none. *cursor becomes the next page's, or the new start once the feed is read to
    // its end. A failed page is a failure, and leaves *cursor and out as they were.
    ConnectionResult list_changes(std::vector<RepoObject>& out, std::string* cursor) override;
    // Every live item of the account, every page, items of one name in one folder named apart as in a
    // folder listing, in name order. cursor is not used (the listing is never partial).
    ConnectionResult listdirfull(std::vector<RepoObject>& out, std::string& cursor) override;

    // The shared drives the user belongs to, every page.
    ConnectionResult list_team_drives(std::vector<RepoObject>& out);
    // The revisions of one file, every page; name is the file's name, for revisions that carry none.
    ConnectionResult listRevisions(const std::string& file_id, const std::string& name,
                                   std::vector<RepoObject>& out);

    // Names items of one name apart, in place: the most recently modified (on equal times the smallest id)
    // keeps the name, each other one is shown as "<stem> (<its id>)<extension>", a name that stays the same
    // from one listing to the next. Nothing is hidden: a name so made that the folder holds already (an item
    // of items, or one taken() says the folder has) gets a count as well, "<stem> (<its id> 2)<extension>",
    // the first such name that is free.
    static void name_duplicates_apart(std::vector<RepoObject>& items,
                                      const std::function<bool(const std::string&)>& taken = {});
    // A text as it stands inside the quotes of a query.
    static std::string query_quoted(const std::string& text);
    // Whether an item of that name can be shown here (not "", ".", "..", nor with "/" or NUL).
    static bool showable_name(const std::string& name);
    // One Drive file resource as a record; nullopt when it is not well formed.
    static std::optional<RepoObject> ro_from_json(const nlohmann::json& file);
    // The (available, total) pair of an "about" reply; nullopt when it cannot be read.
    static std::optional<std::pair<int64_t, int64_t>> quota_from_json(const nlohmann::json& about);

    std::string drive_root_id() const;

    // Content of more than resumable_threshold bytes goes up through a resumable session (a file still being
    // written is copied aside from its writer first, so that its length is known) in chunks of
    // resumable_chunk bytes (a multiple of 256 KiB). A chunk that fails in a way sending again may mend (no
    // answer, 408, 429, 5xx) is followed by asking the session how many bytes it holds and going on from
    // there, at most resumable_attempts times in a row, pausing resumable_pause times the attempt number; a
    // session the service no longer knows starts over once. Tests lower all of these.
    int64_t resumable_threshold = 5 * 1024 * 1024;
    int64_t resumable_chunk = 8 * 1024 * 1024;
    int resumable_attempts = 5;
    std::chrono::milliseconds resumable_pause{1000};

  private:
    // A folder listing's pages to sink; the entries that follow the folder's own (virtual folders), or
    // that are a listing of another kind (shared drives, revisions), go to after, in their order.
    ConnectionResult list_folder(std::string path, std::string id, const ListingSink& sink,
                                 std::vector<RepoObject>& after);
    // The upload through a resumable session (see resumable_threshold): id is the file replaced, "" for a
    // new file; the result as upload() gives it.
    ConnectionResult upload_resumable(const std::string& path, const std::string& id,
                                      const nlohmann::json& metadata, const std::string& mime,
                                      const std::shared_ptr<CacheFD>& fd, std::atomic<bool>* cancel);
    // Sends the request that make() builds, once more for each try the pacer allows (rate limits in words
    // included); resp holds the last answer.
    ConnectionResult send(const std::function<HTTPConnectionRequest()>& make, HTTPConnectionResponse& resp);
    // The live items named name in the folder parent (Drive keeps several of one name side by side); items
    // whose names this drive cannot show are left out.
    ConnectionResult children_named(const std::string& parent, const std::string& name,
                                    std::vector<RepoObject>& out);
    // The id of the shared drive of that name (from the drives listed last, else listed now).
    std::optional<std::string> shared_drive_id(const std::string& name);
    // Whether the item is a Google-apps document (a shortcut file here); nullopt when that cannot be told.
    std::optional<bool> is_apps_document(const std::string& id);
    // An id no write may name (virtual folders, revisions, temporary ids).
    static bool virtual_id(const std::string& id);

    std::recursive_mutex root_lock_;  // held while the root id is resolved
    std::string drive_root_id_ = "root";
    std::mutex drives_mutex_;                       // guards drive_ids_
    std::map<std::string, std::string> drive_ids_;  // shared drive name -> id, from the last listing
};

}  // namespace orvo
