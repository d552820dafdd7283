# Placeholder until the page pipeline lands: an empty page library.
add_library(voxkite_page INTERFACE)
