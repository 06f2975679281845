# Builds host.cpp in the working directory against the thornwall that pkg-config finds (with
# PKG_CONFIG_PATH=<prefix>/lib/pkgconfig when the prefix is not a system one).
c++ -o host host.cpp $(pkg-config --cflags --libs thornwall)
