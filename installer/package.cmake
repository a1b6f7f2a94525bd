# Makes what a machine's setup puts beside orvoinstall: the driver package "kvfs.cab" (the kernel driver,
# the network redirector and the mount notifier for both architectures, and the event-log messages) and the
# Explorer shell-extension modules. Module images of the stand-in machine are text files
# (platform/module_image.h). Run with cmake -DOUT=<folder> -P package.cmake; needs gcab.
find_program(GCAB gcab REQUIRED)
set(staging ${OUT}/driver-package)
file(REMOVE_RECURSE ${staging})
set(version "FileVersion=6.1.0.0\n")
set(dll "${version}DllInstall=0\n")
file(WRITE ${staging}/elevtmsg.dll "messages\n")
file(WRITE ${staging}/x64/kvfs6.sys "${version}")
foreach(arch x64 i386)
  file(WRITE ${staging}/${arch}/zozoZovOze6.dll "${dll}")
  file(WRITE ${staging}/${arch}/devaZodOre6.dll "${dll}")
endforeach()
file(REMOVE ${OUT}/kvfs.cab)
execute_process(
  COMMAND ${GCAB} -c ${OUT}/kvfs.cab elevtmsg.dll x64/kvfs6.sys x64/zozoZovOze6.dll x64/devaZodOre6.dll
          i386/zozoZovOze6.dll i386/devaZodOre6.dll
  WORKING_DIRECTORY ${staging} RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "gcab could not make kvfs.cab")
endif()
file(REMOVE_RECURSE ${staging})

set(shell_version "FileVersion=2.0.0.0\n")
file(WRITE ${OUT}/CorvimountOverlays_x64.2.dll
     "${shell_version}DllRegisterServer=0\nCLSID={6F72766F-7368-6C6C-6F76-65726C617973}\n")
file(WRITE ${OUT}/CorvimountContextMenus_x64.dll
     "${shell_version}DllRegisterServer=0\nCLSID={6F72766F-7368-6C6C-6D65-6E7573000000}\n")
file(WRITE ${OUT}/CorvimountShellIcons.2.dll "${shell_version}")
