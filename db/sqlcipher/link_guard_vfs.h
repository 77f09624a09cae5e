// The engine's file layer every connection of ours goes through: its default one, refusing to
// open a journal, log or shared-memory file whose name is a symbolic link.
#pragma once

#include <string>

namespace db {

// Registers the layer the first time; the name a connection opens it by.
const char* linkGuardVfs();

namespace detail {

// What the layer refused on this thread since the last call, then forgets it; empty when nothing.
std::string takeLinkRefusal();

} // namespace detail

} // namespace db
