#pragma once

// Gives back to the system the memory the program has freed but the allocator keeps for later
// use, after a step that needed much of it for a while (a search reads thousands of documents).
void ReturnFreedMemory();
