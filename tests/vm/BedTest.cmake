# quillmere_add_vm_test(NAME COMMAND...): a test that boots the QEMU bed
# (tests/vm/bed.sh). Such tests take one lock, so only one VM runs at a time,
# and exit 77 (reported as skipped, with the reason) where the bed cannot run.
set(QUILLMERE_BED ${CMAKE_CURRENT_LIST_DIR}/bed.sh)
set(QUILLMERE_BED_SERVED ${CMAKE_BINARY_DIR}/vm-served)
function(quillmere_add_vm_test name)
    add_test(NAME ${name} COMMAND ${ARGN})
    set_tests_properties(${name} PROPERTIES
        SKIP_RETURN_CODE 77
        RESOURCE_LOCK quillmere_vm
        TIMEOUT 900
        LABELS vm
        ENVIRONMENT "QUILLMERE_VM_CACHE=${CMAKE_BINARY_DIR}/vm-cache")
endfunction()

# quillmere_serve_vm_tests(NAME...): these bed tests run in one guest kept up
# between them (bed.sh serve) instead of each booting its own; the guest comes
# up before the first and goes down after the last.
function(quillmere_serve_vm_tests)
    set_tests_properties(${ARGN} PROPERTIES
        FIXTURES_REQUIRED quillmere_served_guest
        ENVIRONMENT "QUILLMERE_VM_CACHE=${CMAKE_BINARY_DIR}/vm-cache;QUILLMERE_BED_SERVE=${QUILLMERE_BED_SERVED}")
endfunction()
