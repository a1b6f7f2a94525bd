// Every combination of service rules a real backend declares (see each backend's constructor): entries
// addressed by id or by path, names with or without regard to case, a rename onto a taken name replacing,
// refused or keeping both, a folder's deletion taking its content or not, uploaded times kept or stamped,
// listings that name ids or not. The core's tests run their sequences on each.
#pragma once

#include <ostream>
#include <vector>

#include "connections/connection.h"
#include "core/memory_backend.h"

namespace orvo::test {

struct RuleSet {
    const char* name;  // the backends that declare it
    bool by_id;
    ServiceRules rules;
    bool keeps_times = true;
    bool lists_ids = true;  // a listing names ids (a service addressed by path may not)

    // Makes the in-memory service play these rules.
    void apply(MemoryBackend& backend) const {
        backend.uses_ids = by_id ? 1 : 0;
        backend.follow_rules(rules);
        backend.preserves_mtime = keeps_times ? 1 : 0;
        backend.renames_replace_full_folders = false;
        backend.lists_ids = lists_ids;
    }
};

inline void PrintTo(const RuleSet& r, std::ostream* os) { *os << r.name; }

inline std::vector<RuleSet> every_rule_set() {
    constexpr RenameOver kReplaces = RenameOver::replaces, kRefused = RenameOver::refused,
                         kDuplicates = RenameOver::duplicates;
    return {RuleSet{"ById", true, {false, kReplaces, true}},
            RuleSet{"ByPath", false, {false, kReplaces, true}},
            RuleSet{"ByPathTimesNotKept", false, {false, kReplaces, true}, false},
            RuleSet{"SFTP", false, {false, kReplaces, false}, true, false},
            RuleSet{"S3_Swift_B2", false, {false, kReplaces, false}, false, false},
            RuleSet{"Box", true, {true, kRefused, true}},
            RuleSet{"Dropbox", false, {true, kRefused, true}},
            RuleSet{"GoogleDrive", true, {false, kDuplicates, true}},
            RuleSet{"OneDrive_CloudDrive", true, {true, kReplaces, true}}};
}

}  // namespace orvo::test
