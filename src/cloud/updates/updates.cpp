// Update endpoint (implementation in progress).
#include "cloud/updates/updates.hpp"
