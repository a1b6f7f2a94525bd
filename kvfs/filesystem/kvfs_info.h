// The objects the file-system events receive: KvFsFileInfo (one per open file, shared by its handles),
// KvFsHandleInfo (one per open handle) and the enumeration infos (one user context each). The abstract
// bases are what handlers see; the Impl classes are made and owned by the trampolines
// (kvfs_trampolines.cpp). Each carries one user-context pointer for the application.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "kvfs/umode/kvfsapi/kvfs_types.h"

namespace kvfs {

class KvfsFileSystem;

class KvFsFileInfo {
  public:
    virtual KvfsFileSystem* GetOwner() const = 0;
    // Copies the name into buffer when one is given; returns its length in characters.
    virtual uint32_t CopyFileName(char16_t* buffer) const = 0;
    virtual const char16_t* GetFileName() const = 0;
    virtual void SetFileName(std::u16string_view name) = 0;
    virtual void* UserContext() const = 0;
    virtual void SetUserContext(void* context) = 0;
    virtual bool DeleteOnClose() const = 0;
    virtual ~KvFsFileInfo() = default;
};

class KvFsHandleInfo {
  public:
    virtual void SetUserContext(void* context) = 0;
    virtual void* UserContext() const = 0;
    virtual int32_t CreateDisposition() const = 0;
    // *bytes: in the room of name, out the bytes copied or needed; false on failure (last error set).
    virtual bool CopyProcessName(char16_t* name, uint32_t* bytes) const = 0;
    virtual uint32_t RequestProcessId() const = 0;
    virtual uint32_t RequestThreadId() const = 0;
    virtual uint64_t RequestToken() const = 0;
    virtual ~KvFsHandleInfo() = default;
};

// The enumeration infos share one shape: a user context.
class KvFsEnumerationInfoBase {
  public:
    virtual void SetUserContext(void* context) = 0;
    virtual void* UserContext() const = 0;
    virtual ~KvFsEnumerationInfoBase() = default;
};
class KvFsDirectoryEnumerationInfo : public KvFsEnumerationInfoBase {};
class KvFsNamedStreamsEnumerationInfo : public KvFsEnumerationInfoBase {};
class KvFsHardLinksEnumerationInfo : public KvFsEnumerationInfoBase {};
class KvFsDiskQuotasEnumerationInfo : public KvFsEnumerationInfoBase {};

template <class Base>
class KvFsEnumerationInfoImpl final : public Base {
  public:
    void SetUserContext(void* context) override { context_ = context; }
    void* UserContext() const override { return context_; }

  private:
    void* context_ = nullptr;
};
using KvFsDirectoryEnumerationInfoImpl = KvFsEnumerationInfoImpl<KvFsDirectoryEnumerationInfo>;
using KvFsNamedStreamsEnumerationInfoImpl = KvFsEnumerationInfoImpl<KvFsNamedStreamsEnumerationInfo>;
using KvFsHardLinksEnumerationInfoImpl = KvFsEnumerationInfoImpl<KvFsHardLinksEnumerationInfo>;
using KvFsDiskQuotasEnumerationInfoImpl = KvFsEnumerationInfoImpl<KvFsDiskQuotasEnumerationInfo>;

class KvFsHandleInfoImpl;

class KvFsFileInfoImpl final : public KvFsFileInfo {
  public:
    KvFsFileInfoImpl(KvfsFileSystem* owner, std::u16string_view name)
        : owner_(owner), names_{std::u16string(name)} {}
    KvfsFileSystem* GetOwner() const override { return owner_; }
    uint32_t CopyFileName(char16_t* buffer) const override;
    // The pointer stays valid while the file is open, even after a rename: another thread may still be
    // using the name it read before (a folder's rename renames the open files below it).
    const char16_t* GetFileName() const override;
    void SetFileName(std::u16string_view name) override;
    std::u16string CurrentName() const;
    void* UserContext() const override { return user_context_; }
    void SetUserContext(void* context) override { user_context_ = context; }
    bool DeleteOnClose() const override { return delete_on_close_ != 0; }

    int32_t open_count = 0;
    int32_t delete_on_close_ = 0;
    std::list<KvFsHandleInfoImpl*> handles;  // the file's handles, changed only by open, close and rename

  private:
    KvfsFileSystem* owner_;
    mutable std::mutex names_mutex_;   // guards names_
    std::list<std::u16string> names_;  // every name the file had while open; the last is its name
    void* user_context_ = nullptr;
};

// The pending entry of a directory enumeration: one that did not fit the driver's buffer.
struct KvFsPendingEntry {
    bool pending = false;
    std::u16string mask;
    uint32_t flags = 0;
    uint32_t index = 0;
    std::u16string name;
    std::u16string short_name;
    kvfs_dir_entry entry{};
};

struct KvFsHandleContext {
    KvFsDirectoryEnumerationInfoImpl directory_enumeration;
    KvFsNamedStreamsEnumerationInfoImpl streams_enumeration;
    std::unique_ptr<KvFsDiskQuotasEnumerationInfoImpl> quotas_enumeration;
    KvFsPendingEntry pending;
    bool enumeration_started = false;
    bool enumeration_produced = false;
    bool streams_started = false;
    bool streams_produced = false;
    bool quotas_started = false;
    int64_t last_index = -1;
};

class KvFsHandleInfoImpl final : public KvFsHandleInfo {
  public:
    KvFsHandleInfoImpl(kvfs_handle_context* request_handle, uint32_t access, uint32_t attributes,
                       uint32_t share, int32_t disposition)
        : desired_access(access),
          attributes(attributes),
          share_mode(share),
          request_handle_(request_handle),
          disposition_(disposition) {}
    void SetUserContext(void* context) override { user_context_ = context; }
    void* UserContext() const override { return user_context_; }
    int32_t CreateDisposition() const override { return disposition_; }
    bool CopyProcessName(char16_t* name, uint32_t* bytes) const override;
    uint32_t RequestProcessId() const override;
    uint32_t RequestThreadId() const override;
    uint64_t RequestToken() const override;

    const uint32_t desired_access, attributes, share_mode;
    bool closed = false;
    bool reopen_failed = false;
    bool cleaned_up = false;
    KvFsHandleContext context;

  private:
    kvfs_handle_context* request_handle_;
    int32_t disposition_;
    void* user_context_ = nullptr;
};

}  // namespace kvfs
