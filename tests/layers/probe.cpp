// Compiled with a layer's include path: the header named by PROBE_HEADER either is that layer's
// to include (the probe builds) or belongs to a layer above or to another layer's private part
// (the probe must not build).
#include PROBE_HEADER

int layer_probe_marker = 0;
