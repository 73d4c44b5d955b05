# The product's version and addresses, written once here for the main build
# and the fuzz build alike; a packager points the addresses at the real
# services.
set(VELSTRA_VERSION 1.2.1.5)
set(VELSTRA_UPDATE_URL "http://127.0.0.1:9081/data/velstra" CACHE STRING "Update service queried once per start")
set(VELSTRA_DOWNLOAD_URL "http://127.0.0.1/velstra/download" CACHE STRING "Download page")
set(VELSTRA_HOMEPAGE_URL "http://127.0.0.1/velstra/" CACHE STRING "Home page")
set(VELSTRA_ORDER_URL "http://127.0.0.1/velstra/order" CACHE STRING "Order page")
set(VELSTRA_SUPPORT_URL "mailto:support@localhost" CACHE STRING "Support address (a mailto: link)")
set(VELSTRA_PRICE "" CACHE STRING "Price text for order pages")
set(VELSTRA_HOLDER_NAME "The Velstra Developers" CACHE STRING "Copyright holder")
set(VELSTRA_HOLDER_ADDRESS "" CACHE STRING "Copyright holder's postal address")
set(VELSTRA_BUILD_DATE "Sep 26 2006" CACHE STRING "Build date, in the form 'Mon DD YYYY'")
