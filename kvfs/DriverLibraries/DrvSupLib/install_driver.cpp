// The kernel driver as a service shared by products: installation (create, or update the driver file by
// its version, with the service stopped when the running driver lets itself be stopped), removal (only
// when no other product uses it), and the product value and installation counter in the service key.
// Every change of an installation is entered in the run's journal (install.h).
#include <chrono>
#include <cstring>
#include <thread>

#include "kvfs/DriverLibraries/DrvSupLib/install.h"
#include "kvfs/DriverLibraries/DrvSupLib/misc.h"
#include "platform/driver/system_files.h"
#include "platform/host_files.h"
#include "platform/registry.h"
#include "platform/services/registry_services.h"
#include "platform/services/scm_services.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;
namespace pf = orvo::platform;

namespace {

// Reports the thread's last error together with the point number, so it has to be called before
// anything else changes that error. It returns false so that a caller can return it directly.
bool record_failure(uint32_t point) {
    report_last_error(kSourceInstall, point);
    return false;
}

// Resets the status first, so a caller that goes on after a failed query does not read the state
// of an earlier one.
bool query(std::u16string_view service, bool* exists, ServiceStatus* status) {
    *status = ServiceStatus{};
    return query_service_status(service, exists, status);
}

// An absent value gives nullopt, which callers treat as a normal answer. The keeper is there so
// that such a lookup leaves the thread's last error alone.
std::optional<uint32_t> key_dword(std::u16string_view service, std::u16string_view name) {
    LastErrorKeeper keep;
    auto v = pf::reg_get_value(pf::Hive::LocalMachine, make_service_key(service), name);
    return v ? v->as_dword() : std::nullopt;
}

// Replaces the driver file of an existing service: over the file, or, when it is in use, by renaming the
// old file away and copying the new one in (the old one deleted at the next start), or by a move at the
// next start. *restart is set whenever the new driver takes effect only after a restart.
bool replace_driver_file(std::u16string_view source, const std::u16string& binary, bool* restart,
                         InstallJournal* journal) {
    // The journal's copy has to be made before the file is overwritten. When it cannot be made,
    // the && stops and the installed driver stays as it was.
    if (!pf::file_in_use(pf::host_path(binary)))
        return journal_replacement(journal, binary) && copy_file_over(source, binary);
    *restart = true;
    // A file in use refuses to be overwritten but can be renamed: "kvfs6.sys" becomes
    // "kvfs6.sys.tmp", which frees the name for the new driver.
    const std::u16string tmp = binary + u".tmp";
    if (move_file_ex(binary, tmp, pf::MOVEFILE_REPLACE_EXISTING)) {
        if (copy_file_over(source, binary)) {
            // An empty target asks for the old file's deletion at the next start, when it is no
            // longer in use.
            move_file_ex(tmp, u"", pf::MOVEFILE_DELAY_UNTIL_REBOOT);
            // The undo runs after this function has returned, so it holds its own copies of the
            // paths. It cancels the pending deletion first, then moves the old driver back over
            // the new one.
            journal->add([tmp, binary] {
                pf::cancel_move_at_restart(tmp);
                move_file_ex(tmp, binary, pf::MOVEFILE_REPLACE_EXISTING);
            });
            return true;
        }
        // The new file could not be copied in, so the old one gets its name back before the second
        // way is tried. Otherwise the service would point at a missing file.
        move_file_ex(tmp, binary, pf::MOVEFILE_REPLACE_EXISTING);
    }
    // Here the new driver waits as the ".tmp" file and takes the final name at the next start. The
    // replace flag is needed because the old driver still has that name then.
    if (copy_file_over(source, tmp) &&
        move_file_ex(tmp, binary, pf::MOVEFILE_REPLACE_EXISTING | pf::MOVEFILE_DELAY_UNTIL_REBOOT)) {
        // The installed driver was not touched this way, so the undo only cancels the move and
        // deletes the waiting file.
        journal->add([tmp] {
            pf::cancel_move_at_restart(tmp);
            delete_file_or_mark(tmp);
        });
        return true;
    }
    return false;
}

}  // namespace

std::u16string make_device_path(std::u16string_view service) { return u"\\\\.\\" + std::u16string(service); }

// Drops one trailing backslash, so "C:\X\" and "C:\X" both give "C:\X\drivers\kvfs6.sys".
std::u16string driver_target_path() {
    std::u16string system = pf::system_directory();
    if (!system.empty() && system.back() == u'\\') system.pop_back();
    return system + u"\\drivers\\" + kDriverFile;
}

bool driver_prepare_stop(std::u16string_view service) {
    // The control 0x92000 on the driver's device (make_device_path): the stand-in asks the running driver.
    return pf::scm_driver_prepare_stop(service);
}

// A service that already runs counts as started. After any other error the state is polled up to
// ten times, half a second apart, so a service still starting gets about five seconds. Any state
// but running or start-pending ends the wait.
bool start_service_and_wait(std::u16string_view service) {
    const uint32_t error = pf::scm_start_service(service);
    if (error == 0 || error == pf::ERROR_SERVICE_ALREADY_RUNNING) return true;
    for (int i = 0; i < 10; ++i) {
        bool exists = false;
        ServiceStatus status;
        if (!query(service, &exists, &status) || !exists) return false;
        if (status.current_state == pf::SERVICE_RUNNING) return true;
        if (status.current_state != pf::SERVICE_START_PENDING) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Reports the error of the start call, not of the later queries, so the caller sees the first
    // cause.
    return fail(error);
}

// The service is stopped only after the callback agrees, and a null callback counts as a refusal.
// A refusal that left no error is given ERROR_ACCESS_DENIED, so false comes with a reason.
bool stop_service_if_allowed(std::u16string_view service, PrepareStopCallback prepare_stop) {
    if (!prepare_stop || !prepare_stop(service)) {
        if (get_last_error() == 0) set_last_error(ERROR_ACCESS_DENIED);
        return false;
    }
    const uint32_t error = pf::scm_stop_service(service);
    return error == 0 || fail(error);
}

bool delete_service(std::u16string_view service) {
    const uint32_t error = pf::scm_delete_service(service);
    return error == 0 || fail(error);
}

// The driver file is copied before the service is created, so the new service does not point at a
// missing file. When the creation then fails, the copied file stays: putting the earlier one back
// is the caller's task.
bool create_driver_service(std::u16string_view service, std::u16string_view display_name, uint32_t type,
                           uint32_t start_type, uint32_t error_control, std::u16string_view source,
                           std::u16string_view load_order_group) {
    const std::u16string target = driver_target_path();
    if (!copy_file_over(source, target)) return false;
    pf::DriverServiceConfig config{std::u16string(display_name),    type, start_type, error_control, target,
                                   std::u16string(load_order_group)};
    const uint32_t error = pf::scm_create_service(service, config);
    return error == 0 || fail(error);
}

// added becomes true only when this call wrote the value. A value found in place is success with
// added false, so a rollback leaves an earlier installation's value alone.
bool register_product_guid(std::u16string_view service, const char* product_id, bool* added) {
    *added = false;
    if (service_has_product_guid(service, product_id, false)) return true;
    if (!open_service_key(service)) return false;
    if (!pf::reg_set_value(pf::Hive::LocalMachine, make_service_key(service),
                           make_product_guid_value_name(product_id), pf::RegValue::dword(1)))
        return false;
    *added = true;
    return true;
}

bool remove_product_guid(std::u16string_view service, const char* product_id) {
    return pf::reg_delete_value(pf::Hive::LocalMachine, make_service_key(service),
                                make_product_guid_value_name(product_id));
}

// A counter of 3 is stored as 2. A counter of 1 gives 0, and the value is deleted instead of
// stored. A missing counter also gives 0.
bool decrement_installation_counter(std::u16string_view service, uint32_t* count) {
    const std::u16string key = make_service_key(service);
    if (!open_service_key(service)) return false;
    auto current = key_dword(service, u"InstallationCounter");
    *count = current && *current > 0 ? *current - 1 : 0;
    if (*count)
        return pf::reg_set_value(pf::Hive::LocalMachine, key, u"InstallationCounter",
                                 pf::RegValue::dword(*count));
    // Whether there was a value to delete does not matter here, so the result is ignored.
    LastErrorKeeper keep;
    pf::reg_delete_value(pf::Hive::LocalMachine, key, u"InstallationCounter");
    return true;
}

// Creates the service, or keeps or replaces the driver file of an existing one, then adds the
// product's value. The result true with restart set means the installation is complete but the
// running driver is not yet the new one.
bool install_driver_service(std::u16string_view service, const char* product_id, std::u16string_view source,
                            uint32_t start_type, uint32_t error_control, PrepareStopCallback prepare_stop,
                            bool* restart, InstallJournal* journal) {
    *restart = false;
    if (!file_exists(source)) return fail(ERROR_FILE_NOT_FOUND);
    bool exists = false, stopped_by_us = false;
    ServiceStatus status;
    if (!query(service, &exists, &status)) {
        // Apart from a lack of memory, a failed query is taken as "no such service" and leads to
        // the creation, which reports its own error if the service exists after all.
        if (get_last_error() == ERROR_NOT_ENOUGH_MEMORY) return false;
        exists = false;
    }
    // Whatever way out: a service this run stopped runs again.
    struct Restarter {
        std::u16string_view service;
        // Pointers, because both flags change after this object is made: the destructor needs
        // their values at the moment of leaving.
        bool* stopped;
        bool* restart;
        ~Restarter() {
            if (!*stopped) return;
            LastErrorKeeper keep;
            if (!start_service_and_wait(service)) *restart = true;
        }
    } restarter{service, &stopped_by_us, restart};

    bool create = !exists;
    if (exists) {
        auto binary = get_service_binary_path(service);
        if (!binary) {
            *restart = true;
            create = true;  // the creation below fails: the service exists
        } else {
            uint32_t a = 0, b = 0;
            // The installed file stays when both files have a readable version and the source is
            // not newer: 6.1 over 6.1 or 6.2 is skipped, 6.2 over 6.1 is copied. An installed file
            // that is missing or has no version is replaced. The numbers in a and b are not used.
            const bool keep = file_exists(*binary) && get_file_version(*binary, &a, &b) &&
                              get_file_version(source, &a, &b) && compare_file_versions(source, *binary) <= 0;
            if (!keep) {
                if (status.current_state == pf::SERVICE_RUNNING) {
                    // A refused stop does not end the installation: the file is still replaced
                    // below, by the ways meant for a file in use.
                    if (stop_service_if_allowed(service, prepare_stop)) {
                        stopped_by_us = true;
                    } else {
                        *restart = true;
                    }
                    bool still = false;
                    // The service can be gone once it has stopped, for example when it was already
                    // marked for deletion. It is then created anew instead of updated.
                    if (!query(service, &still, &status) || !still) create = true;
                }
                if (!create) {
                    if (!replace_driver_file(source, *binary, restart, journal)) return record_failure(301);
                    // With a restart pending, the new driver is not started here. A service
                    // stopped above is then started by the Restarter on the way out.
                    if (!*restart) {
                        if (start_service_and_wait(service)) {
                            // The service runs again, so the Restarter has nothing left to do.
                            stopped_by_us = false;
                            bool running = false;
                            if (!query(service, &running, &status) ||
                                status.current_state != pf::SERVICE_RUNNING)
                                *restart = true;
                        } else {
                            *restart = true;
                        }
                    }
                }
            }
            // Tested again because the steps above can have turned the update into a creation.
            if (!create) {
                if (!open_service_key(service)) return record_failure(302);
                // A service marked for deletion would disappear although it was just updated, so
                // the mark is removed. The start type is then set again if it differs, and a
                // missing Start value counts as different.
                if (key_dword(service, u"DeleteFlag").value_or(0)) {
                    const std::u16string key = make_service_key(service);
                    if (!pf::reg_delete_value(pf::Hive::LocalMachine, key, u"DeleteFlag"))
                        return record_failure(303);
                    if (key_dword(service, u"Start") != start_type &&
                        !pf::reg_set_value(pf::Hive::LocalMachine, key, u"Start",
                                           pf::RegValue::dword(start_type)))
                        return record_failure(304);
                }
            }
        }
    }
    if (create) {
        // The creation copies the driver over whatever file has its name: a failed creation puts that file
        // back, and so does the rollback of a run that fails later.
        const std::u16string target = driver_target_path();
        // Two journals take the same file: attempt is undone at once when the creation fails,
        // while the run's journal covers a failure in a later step. Both must have their copy
        // before the creation overwrites the file.
        InstallJournal attempt;
        if (!journal_replacement(&attempt, target) || !journal_replacement(journal, target))
            return record_failure(305);
        if (!create_driver_service(service, service, pf::SERVICE_KERNEL_DRIVER, start_type, error_control,
                                   source, u"")) {
            attempt.rollback();
            return record_failure(305);
        }
        std::u16string name(service);
        std::string product(product_id ? product_id : "");
        // Undo steps run in reverse, so the product value added below goes first, then this
        // removal, then the earlier driver file comes back. The removal leaves the service in
        // place while another product uses it.
        journal->add([name, product, prepare_stop] {
            bool restart_needed = false;
            remove_driver_service(name, product.c_str(), prepare_stop, &restart_needed);
        });
        // A driver that is installed but does not start is no failure: it is left to the next
        // start of the machine.
        if (!start_service_and_wait(service)) *restart = true;
    }
    // The daemon finds its driver by this value: without it every start would run the installer again.
    bool added = false;
    if (!register_product_guid(service, product_id, &added)) return record_failure(306);
    if (added) {
        std::u16string name(service);
        std::string product(product_id);
        journal->add([name, product] { remove_product_guid(name, product.c_str()); });
    }
    // Steps that were allowed to fail may have left an error behind, and success should not carry
    // it.
    set_last_error(0);
    return true;
}

// Takes the product off the service, and removes service and driver file only when no other user
// is left. A service that does not exist is success.
bool remove_driver_service(std::u16string_view service, const char* product_id,
                           PrepareStopCallback prepare_stop, bool* restart) {
    *restart = false;
    bool exists = false;
    ServiceStatus status;
    if (!query(service, &exists, &status)) {
        // When the state cannot be read, the service is taken as present and running, so the stop
        // is still tried before the deletion.
        exists = true;
        status.current_state = pf::SERVICE_RUNNING;
    } else if (!exists) {
        return true;
    }
    // The path belongs to the service's configuration, so it has to be read before the service is
    // deleted.
    std::optional<std::u16string> binary;
    {
        LastErrorKeeper keep;
        binary = get_service_binary_path(service);
    }
    // A product with its own value gives up that value and leaves the counter as it is. The
    // service then stays if the counter is not zero or another product's value remains.
    if (service_has_product_guid(service, product_id, false)) {
        remove_product_guid(service, product_id);
        uint32_t count = 0;
        get_installation_counter(service, &count);
        if (count != 0 || service_has_product_guid(service, product_id, true)) return true;
    } else {
        // A product without a value gives back one count instead. A counter of 2 becomes 1 and the
        // service stays; a counter of 1 becomes 0, and then only a remaining product value keeps
        // the service.
        uint32_t count = 0;
        decrement_installation_counter(service, &count);
        if (count > 0 || service_has_product_guid(service, nullptr, false)) return true;
    }
    // A service that cannot be stopped is still deleted below, but the driver stays loaded until
    // the restart.
    if (status.current_state == pf::SERVICE_RUNNING && !stop_service_if_allowed(service, prepare_stop))
        *restart = true;
    const bool deleted = delete_service(service);
    // The result is that of the service's deletion, so errors from the file cleanup below must not
    // replace its last error.
    LastErrorKeeper keep;
    if (binary && !delete_file_or_mark(*binary)) {
        *restart = true;
        // A file in use is renamed, "kvfs6.sys" to "kvfs6.sys_", so its name is free for a later
        // installation, and the renamed file is deleted at the next start.
        const std::u16string renamed = *binary + u"_";
        if (move_file_ex(*binary, renamed, 0)) move_file_ex(renamed, u"", pf::MOVEFILE_DELAY_UNTIL_REBOOT);
    }
    return deleted;
}

// Finds the service to work on, then passes the work to the installation or the removal. Only the
// installation gets the journal.
bool install_driver_module(InstallMode mode, const char* product_id, std::u16string_view source,
                           std::u16string_view installation_path, PrepareStopCallback prepare_stop,
                           bool* restart, InstallJournal* journal) {
    (void)installation_path;  // always empty here: the driver goes to the system folder's "drivers"
    std::u16string service = u"kvfs6";
    char16_t name[100];
    uint32_t needed = 0;
    // A service already found for this product is used under its own name. When none is found the
    // name stays "kvfs6", and any other lookup error ends the call, since the wrong service could
    // be changed.
    if (find_product_service(u"kvfs6", product_id, 0, name, 100, &needed)) {
        service = name;
    } else if (get_last_error() != ERROR_FILE_NOT_FOUND) {
        return record_failure(310);
    }
    const bool ok = mode == InstallMode::install
                        ? install_driver_service(service, product_id, source, pf::SERVICE_SYSTEM_START,
                                                 pf::SERVICE_ERROR_NORMAL, prepare_stop, restart, journal)
                        : remove_driver_service(service, product_id, prepare_stop, restart);
    if (!ok) return record_failure(mode == InstallMode::install ? 311 : 312);
    return true;
}

}  // namespace kvfs
