# Read by CPack before it makes each package: the environment that its archive writer, and the
# tools that the pre-build scripts run, take the stamp and the time zone from.
# CPack gives every archive member the time in SOURCE_DATE_EPOCH and leaves the gzip header's time
# out when it is set; dpkg-deb, which packs both .debs (deb-pack.cmake), takes it too. A value in
# cpack's own environment wins over the one configured.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(ENV{SOURCE_DATE_EPOCH} "${CPACK_QUIZ_SOURCE_DATE_EPOCH}")
endif()
# A zip entry's time is a local time, which the archive writer takes from the time zone of the
# process as it reads it at its first conversion: after this file, before the first entry.
set(ENV{TZ} UTC)
