// The shared object around the metered static library: everything it exports comes from there.
