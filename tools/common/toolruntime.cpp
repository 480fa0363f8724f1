#include "tools/common/toolruntime.h"

#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qorlogdev.h"
#include "foundation/runtime/qormsg.h"
#include "foundation/runtime/qoroom.h"
#include "foundation/store/fire.h"

qor::ToolRuntime::ToolRuntime(int argc, char** argv, FILE* logStream) {
    SetOutOfMemoryRule();
    QORLogInit();
    (void)QORMsgFileOpen(QORMsgFileFind(argc, argv, "DovServer"), QOR_PRODUCT, 1);
    if (QORLogOpen(&log_, "default log: stdout", 0, logStream, OpenStreamLog, WriteToStreamLog,
                   CloseStreamLog) != 0)
        log_ = nullptr;
    FireInit();
}

qor::ToolRuntime::~ToolRuntime() {
    FireExit();
    if (log_ != nullptr) QORLogClose(log_, 0, nullptr);
    QORLogExit();
}
