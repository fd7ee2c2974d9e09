# FindHDF4Alt
# -----------
# Finds the HDF4 library built without its own netCDF interface (Debian's libhdf4-alt-dev),
# which links beside libnetcdf.  Headers live in <prefix>/include/hdf; the libraries are
# mfhdfalt (the SD interface) and dfalt (the base library).
#
# Defines the imported target HDF4Alt::HDF4Alt and the variables HDF4Alt_FOUND,
# HDF4Alt_INCLUDE_DIR, HDF4Alt_MFHDF_LIBRARY and HDF4Alt_DF_LIBRARY.

find_path(HDF4Alt_INCLUDE_DIR NAMES mfhdf.h PATH_SUFFIXES hdf)
find_library(HDF4Alt_MFHDF_LIBRARY NAMES mfhdfalt)
find_library(HDF4Alt_DF_LIBRARY NAMES dfalt)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(HDF4Alt
  REQUIRED_VARS HDF4Alt_MFHDF_LIBRARY HDF4Alt_DF_LIBRARY HDF4Alt_INCLUDE_DIR)

if(HDF4Alt_FOUND AND NOT TARGET HDF4Alt::HDF4Alt)
  add_library(HDF4Alt::DF UNKNOWN IMPORTED)
  set_target_properties(HDF4Alt::DF PROPERTIES
    IMPORTED_LOCATION "${HDF4Alt_DF_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${HDF4Alt_INCLUDE_DIR}")
  add_library(HDF4Alt::HDF4Alt UNKNOWN IMPORTED)
  set_target_properties(HDF4Alt::HDF4Alt PROPERTIES
    IMPORTED_LOCATION "${HDF4Alt_MFHDF_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${HDF4Alt_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES HDF4Alt::DF)
endif()

mark_as_advanced(HDF4Alt_INCLUDE_DIR HDF4Alt_MFHDF_LIBRARY HDF4Alt_DF_LIBRARY)
