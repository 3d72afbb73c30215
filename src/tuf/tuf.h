// The TUF layer in one include: the client (Updater), its fetcher and error
// family, and the repository-side signing.
#pragma once

#include "tuf/error.h"
#include "tuf/fetcher.h"
#include "tuf/metadata.h"
#include "tuf/repository.h"
#include "tuf/updater.h"
