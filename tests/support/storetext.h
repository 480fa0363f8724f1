// Test helper: record stores filled from record lines ("key = (values)"),
// stored the way loftin stores them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"
#include "foundation/store/iodbapi.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"

namespace qortest {

// Creates the store name in the working folder (emptied when it exists) and
// writes every record of text into it. False (and a test failure) when a
// line does not read or a record cannot be written.
inline bool LoadStoreText(const std::string& name, const std::string& text) {
    QORIODelete(name.c_str());
    if (QORIOCreate(name.c_str(), 0, 0) != 0) {
        ADD_FAILURE() << "cannot create " << name;
        return false;
    }
    QORIO* store = QORIOOpen(name.c_str(), 1);
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    bool ok = store != nullptr && in != nullptr;
    while (ok) {
        ObjVal* key = nullptr;
        ObjVal** values = nullptr;
        uint32_t count = 0;
        const int rc = ObjValAsciReadRecord(in, &key, &values, &count);
        if (rc == 1) break;
        if (rc != 0) {
            ADD_FAILURE() << "record line does not read (" << rc << ") in " << name;
            ok = false;
            break;
        }
        std::vector<unsigned char> k(ObjValEncodeSize(key));
        std::vector<unsigned char> v(ObjValSizeArray(count, values));
        ok = ObjValEncode(k.data(), k.size(), key) != nullptr &&
             (v.empty() || ObjValEncodeArray(v.data(), v.size(), count, values) != nullptr) &&
             QORIOWrite(store, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                        static_cast<uint32_t>(v.size())) == 0;
        if (!ok) ADD_FAILURE() << "record cannot be written into " << name;
        _ObjValDelete(key);
        for (uint32_t i = 0; i < count; ++i) _ObjValDelete(values[i]);
        if (values != nullptr) QOR_FREE(values);
    }
    if (in != nullptr) fclose(in);
    if (store != nullptr) QORIOCloseQuiet(store);
    return ok;
}

}  // namespace qortest
