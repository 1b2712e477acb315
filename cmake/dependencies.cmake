# Third-party libraries, all from Debian's packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system filesystem program_options date_time thread)
find_package(TBB REQUIRED)
find_package(ZLIB REQUIRED)

find_path(LEVELDB_INCLUDE_DIR leveldb/db.h REQUIRED)
find_library(LEVELDB_LIBRARY leveldb REQUIRED)
add_library(kel_leveldb INTERFACE)
target_include_directories(kel_leveldb INTERFACE ${LEVELDB_INCLUDE_DIR})
target_link_libraries(kel_leveldb INTERFACE ${LEVELDB_LIBRARY})

find_path(SNAPPY_INCLUDE_DIR snappy.h REQUIRED)
find_library(SNAPPY_LIBRARY snappy REQUIRED)
add_library(kel_snappy INTERFACE)
target_include_directories(kel_snappy INTERFACE ${SNAPPY_INCLUDE_DIR})
target_link_libraries(kel_snappy INTERFACE ${SNAPPY_LIBRARY})

# Boost.Asio without deprecated names; one definition set for every target.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS)
