#include "web/status_tables.h"

namespace diduvuvir {

// Placeholders until the tables are built: each table is empty.
String StatusTables::connectionsTable() const { return String(); }
String StatusTables::sessionsTable() const { return String(); }
String StatusTables::statisticsTable() const { return String(); }
String StatusTables::storeTable() const { return String(); }
String StatusTables::writersTable() const { return String(); }
String StatusTables::aboutPage() const { return String(); }

}  // namespace diduvuvir
