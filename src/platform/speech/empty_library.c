/* Each flite library WebKit links besides libflite.so.1, in the program's speech folder: nothing
   under the library's name, so that the loader takes the name as loaded. What WebKit calls of
   them, libflite.so.1 of the same folder defines (late_flite.cpp). */
