# The version line the program prints ("Version: 2.12.1 Feb 11 2026") is the one place the
# version is written down; the project, the package and its changelog take it from there.
# Sets UPDATER_VERSION (2.12.1) and, for the changelog, UPDATER_RELEASE_DATE_RFC2822
# (Wed, 11 Feb 2026 00:00:00 +0000).
set(_version_header ${CMAKE_CURRENT_LIST_DIR}/../app/Printers.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_version_header})
file(STRINGS ${_version_header} _version_line REGEX "#define UPDATER_APP_VERSION ")
if(NOT _version_line MATCHES
   "\"Version: ([0-9]+\\.[0-9]+\\.[0-9]+) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) +([0-9]+) ([0-9][0-9][0-9][0-9])\"")
  message(FATAL_ERROR "No version line of the form \"Version: X.Y.Z Mon D YYYY\" in ${_version_header}")
endif()
set(UPDATER_VERSION ${CMAKE_MATCH_1})
set(_month_name ${CMAKE_MATCH_2})
set(_day ${CMAKE_MATCH_3})
set(_year ${CMAKE_MATCH_4})

set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND _months ${_month_name} _month0)
math(EXPR _month "${_month0} + 1")
set(_day_number ${_day})
if(_day_number LESS 10)
  set(_day "0${_day_number}")
endif()

# Days since 1970-01-01 (a Thursday) by the civil-calendar formula, for the weekday.
if(_month LESS_EQUAL 2)
  math(EXPR _y "${_year} - 1")
else()
  set(_y ${_year})
endif()
math(EXPR _era "${_y} / 400")
math(EXPR _yoe "${_y} - ${_era} * 400")
math(EXPR _mp "(${_month} + 9) % 12")
math(EXPR _doy "(153 * ${_mp} + 2) / 5 + ${_day_number} - 1")
math(EXPR _doe "${_yoe} * 365 + ${_yoe} / 4 - ${_yoe} / 100 + ${_doy}")
math(EXPR _days "${_era} * 146097 + ${_doe} - 719468")
math(EXPR _weekday "(${_days} + 4) % 7")
set(_weekdays Sun Mon Tue Wed Thu Fri Sat)
list(GET _weekdays ${_weekday} _weekday_name)
set(UPDATER_RELEASE_DATE_RFC2822 "${_weekday_name}, ${_day} ${_month_name} ${_year} 00:00:00 +0000")
