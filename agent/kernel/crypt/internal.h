// What the units of the encryption layer share. Not for other folders.
#pragma once

#include "agent/kernel/crypt/crypt.h"

struct CryptSession {};
