#pragma once

#include <QString>

class MirrowStore;

// Lays out the demo data set under `folder`, registers its projects with the store and prints
// one record per thing it made.
void LayOutDemo(MirrowStore& store, const QString& folder);
