// The least the transcript rows need of their helpers here, kept behind two functions:
// grouping committed rows into display turns (runs of activity fold into one activity
// group) and the digest of a list of activity events.
#pragma once

#include <vector>

#include "app/conversation/conversation_item.hpp"

namespace velinto::conversation {

// Message rows (user, assistant, side answer, sprint) stay rows; each run of activity
// rows (tool, notice, checkpoint, activity group) becomes one `activityGroup` turn whose
// id is the run's first row id and whose `foldedIds` name the rows it absorbed. A run of
// one row that is not already a group stays as it is.
std::vector<ConversationItem> grouped(const std::vector<ConversationItem>& rows, std::size_t from = 0);

ActivitySummary summarizeActivity(const std::vector<ActivityEvent>& events);

}  // namespace velinto::conversation
