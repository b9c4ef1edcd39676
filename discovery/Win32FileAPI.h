#pragma once

// Stop request of a running folder search.
extern bool gStopSearch;
