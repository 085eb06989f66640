// The start-up's view of a store's live records by variable: a hash table in
// boot-services pool, built for one check and freed before the check
// returns, so asking "is there another copy of this variable?" costs one
// probe instead of a walk of the store. Nothing here stays after the
// start-up: the services still walk the stores for every answer.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/store/record_walk.h"

// Retires, in walk order, every 0x7F record of the store that has a later
// 0x7F copy of its variable (IsSameVariable: a record whose name field holds
// no 0 has no copy and is none), by calling Mark with its address in the
// span; the first failing Mark ends the work and its status is returned.
// Stores of few live records, and a store whose table cannot be allocated,
// are judged by comparing the records pairwise, with the same outcome.
typedef EFI_STATUS (*MarkRecord)(const UINT8 *Record);
EFI_STATUS MarkOlderLiveCopies(const StoreSpan &Store, MarkRecord Mark);

// TRUE when every live record (0x7F or 0x7E) of the store has a name of at
// least one character ending with its only 0 exactly at its NameSize, and no
// two live records are copies of one variable. FALSE also when it cannot be
// told (no memory for the table).
BOOLEAN HoldsSingleLiveCopies(const StoreSpan &Store);
