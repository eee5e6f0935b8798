/*
 * Gives each new entry its own block of fields, and leaves the version test to the free function
 * in Versions.h.
 */
#include "aws_object.h"

#include "Versions.h"

aws_object::aws_object()
    : m_fields(std::make_shared<Fields>())
{
}

bool aws_object::hasVersion() const
{
    return ::hasVersion(m_fields->version);
}
