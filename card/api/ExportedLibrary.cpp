// libztdesfire is assembled from the card layer's static library; this unit gives the shared
// library a source of its own, as some generators require.
