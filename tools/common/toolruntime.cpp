/*
 * Starts the runtime services a tool needs in the constructor and ends them in the destructor in
 * reverse order: store, stream log, log system. The log is opened only while tracing is on, so the
 * requested state is set before it is tested. A failed open leaves log_ null and ok() false.
 */
#include "tools/common/toolruntime.h"

#include <cstring>

#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qorlogdev.h"
#include "foundation/runtime/qormsg.h"
#include "foundation/runtime/qoroom.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/fire.h"

qor::ToolRuntime::ToolRuntime(int argc, char** argv, FILE* logStream) {
    SetOutOfMemoryRule();
    QORLogInit();
    (void)QORMsgFileOpen(QORMsgFileFind(argc, argv, "DovServer"), QOR_PRODUCT, 1);
    // "/usr/bin/tool" gives "tool"; a path without a slash is used whole.
    if (argc > 0 && argv[0] != nullptr) {
        const char* slash = std::strrchr(argv[0], '/');
        SetApplicationTracingName(slash != nullptr ? slash + 1 : argv[0]);
    }
    SetTracing(GetRequestedTracingState());
    // The log says only that it opened and closed: worth seeing while
    // tracing, noise on every other run.
    if (GetTracing() != 0 && QORLogOpen(&log_, "default log: stdout", 0, logStream, OpenStreamLog,
                                        WriteToStreamLog, CloseStreamLog) != 0) {
        log_ = nullptr;
        ok_ = false;
    }
    FireInit();
}

qor::ToolRuntime::~ToolRuntime() {
    FireExit();
    if (log_ != nullptr) QORLogClose(log_, 0, nullptr);
    QORLogExit();
}
