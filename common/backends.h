#pragma once
// The engines behind DataStore::Open: a file (data.mdb) or a database server.

#include <memory>

#include "datastore.h"

namespace kestrins {

std::unique_ptr<DataStore> OpenFileStore(const StoreOptions& options);
std::unique_ptr<DataStore> OpenServerStore(const StoreOptions& options);

}  // namespace kestrins
