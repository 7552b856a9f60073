#pragma once

// The answers of reading every record or message file, which the in-memory indexes must
// equal: for the tests that compare the two and the benchmarks that time them side by side.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

namespace palvero::store {

struct ScanAccess {
  static base::Result<std::vector<RecordSummary>> ScanRecords(Store& s, std::string_view ws,
                                                              std::string_view folder,
                                                              std::string_view kind) {
    return s.notes().scanRecords(ws, folder, kind);
  }
  static base::Result<std::vector<SearchHit>> ScanSearch(Store& s, std::string_view ws,
                                                         std::string_view kinds,
                                                         std::string_view query,
                                                         std::string_view note_type,
                                                         std::string_view since, int limit) {
    return s.notes().scanSearch(ws, kinds, query, note_type, since, limit);
  }
  // A catch-up batch after bound and the mark after it, without moving the stored mark: from
  // the index, or from reading every note.
  static base::Result<std::pair<CatchUp, std::string>> PlanCatchUp(Store& s, std::string_view ws,
                                                                   std::string_view agent,
                                                                   const std::string& bound,
                                                                   size_t batch, bool scan) {
    auto plan = [&]() -> base::Result<Notes::CatchUpPlan> {
      if (scan) return s.notes().scanCatchUp(ws, agent, bound, batch);
      const std::string root = TRY(s.workspaceRoot(ws));
      return s.notes().planCatchUp(ws, root, agent, bound, batch);
    }();
    if (!plan) return plan.error();
    return std::pair{std::move(plan->batch), std::move(plan->mark)};
  }
  static base::Result<std::vector<InboxMessage>> ScanInbox(Store& s, std::string_view ws,
                                                           std::string_view agent) {
    return s.messages().scanInbox(ws, agent);
  }
};

}  // namespace palvero::store
