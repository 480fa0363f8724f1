// Fixed texts of the log anchor and the version text each component passes
// with its events. They only appear in log records; keeping them in one place
// keeps those records stable.
#pragma once

// Product number added to every log record.
constexpr int QOR_PRODUCT = 261;

// Log anchor.
#define QOR_LIB_NAME "qorlib"
#define QOR_LIB_VERSION "1.0"
#define QOR_APP_ID "DovServer"
#define QOR_APP_VERSION "1.0"
#define QOR_BUILD_DATE "2024-06-01"

// Version texts passed with events, one per component.
#define QOR_VERSION_RUNTIME "1.0"   // foundation/runtime (module 1)
#define QOR_VERSION_VALUES "1.0"    // foundation/values
#define QOR_VERSION_STORE "1.0"     // foundation/store
#define QOR_VERSION_KERNEL "1.0"    // agent/kernel
#define QOR_VERSION_SECURITY "1.0"  // agent/security
#define QOR_VERSION_ADAPTERS "1.0"  // agent/adapters
#define QOR_VERSION_AGENT "1.0"     // the agent program
#define QOR_VERSION_ZEFA "1.0"      // tools/zefa
#define QOR_VERSION_TOOLS "1.0"     // the offline tools
