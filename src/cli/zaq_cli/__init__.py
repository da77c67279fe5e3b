"""The `zaq` command: encrypts and decrypts files and streams with zaq_bytes, and makes keys.

Output to a file goes to a temporary file beside it, which takes the file's place only once every
check has passed, so a failure never leaves a partial or a clobbered file. Run `zaq --help`, or
`python -m zaq_cli --help`. The modules go from failures at the bottom to command at the top;
each imports only those below it.
"""
