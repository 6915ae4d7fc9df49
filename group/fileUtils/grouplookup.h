#pragma once

#include <sys/types.h>

#include <string>

// The system group database, by id. Kept outside namespace group on purpose: <grp.h> declares a
// global `struct group`, which cannot share a translation unit with a namespace of that name.
// Returns 0 with *found telling whether there is such a group (and *name holding its name), or
// the error number of a failed lookup.
int lw_lookup_group_name(gid_t gid, std::string* name, bool* found);
