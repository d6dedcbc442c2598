// The start of a program that an update made: a staged copy finishes the swap and starts the
// program under its own name; the program then clears what the update (or a stopped one) left.
#pragma once

#include <optional>

// In a staged copy (a file named like one beside its program): waits for the program that started
// it to end, moves itself into the program's name, starts it with the same arguments and gives
// the exit status to end with. Tells the player when it can't, and leaves the earlier program in
// place then. Nothing in any other program.
std::optional<int> finishStagedUpdate();

// Waits (bounded) for the staged copy that started this program to end, then removes the staged
// copies beside the program that nothing runs from, with a line in the run log for each.
void clearAfterUpdate();
