#include "templates/filters.h"

namespace templates::internal {

void addStringFilters(FilterTable& /*table*/) {
  // Entries are added here as this group's filters are written.
}

}  // namespace templates::internal
