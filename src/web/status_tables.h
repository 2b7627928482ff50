// StatusTables: the rows of the status page's tables and the About page, built from the
// process's shared objects at the moment of the request.
//
// Each table is returned as the HTML rows (with their row tags) that replace the
// table's marker in the status template; nothing is kept between requests. Text that
// came from clients or tools (user names, hosts, results, project texts, medium texts)
// is HTML-escaped here, so a template never needs to.
//
// Threads: any number of requests build tables at once. The objects read have their own
// locks (the status history, the writer states, the connection state, the store); a
// table takes each lock only while it copies what it shows.
#pragma once

#include "base/string_class.h"

namespace diduvuvir {

class Status;
struct Services;

class StatusTables {
 public:
  // Both must outlive the object.
  StatusTables(const Services& services, const Status& status)
      : services_(services), status_(status) {}

  // Open connections and saved projects against their limits.
  String connectionsTable() const;
  // The newest finished sessions (the history rows).
  String sessionsTable() const;
  // Sessions and megabytes written, since start and before.
  String statisticsTable() const;
  // The spool store: sessions, space used and free.
  String storeTable() const;
  // One row per configured writer with its activity, progress, fifo and medium.
  String writersTable() const;
  // The whole About page.
  String aboutPage() const;

 private:
  const Services& services_;
  const Status& status_;
};

}  // namespace diduvuvir
