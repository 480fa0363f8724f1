// Connection handles: made and freed here for every protocol.
#include "agent/kernel/connect/connect.h"
#include "foundation/runtime/qorlog.h"

using namespace qor;

namespace {

constexpr const char* kVersion = "0.0.30.0";

}  // namespace

// The slot is cleared only while it still points to this connection, so a slot that already holds
// another one keeps it.
void qor::ConnDetachSlot(Connection* conn) {
    if (conn == nullptr || conn->slot == nullptr) return;
    if (*conn->slot == conn) *conn->slot = nullptr;
    conn->slot = nullptr;
}

Connection* ConnCreate(int protocol) {
    auto* conn = QOR_NEW(Connection);
    if (conn == nullptr) {
        QOR_LOG(kLogModuleConnect, kVersion, 4, 16, 10, ID_LOG_CONSTRUCT_MEMERROR_LNG37,
                static_cast<int>(sizeof(Connection)));
        return nullptr;
    }
    conn->protocol = protocol;
    return conn;
}

void ConnDelete(Connection* conn) {
    if (conn == nullptr) return;
    // Must come before the free, or the slot would go on pointing to released memory.
    ConnDetachSlot(conn);
    QOR_FREE(conn);
}
